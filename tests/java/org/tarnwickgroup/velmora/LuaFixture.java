package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** Opens a fresh state with the standard libraries for each test and closes it after. */
abstract class LuaFixture {
    protected LuaState L;

    /** The state a test works on; a subclass may make it another way. */
    protected LuaState newState() {
        return LuaState.open();
    }

    @BeforeEach
    void openState() {
        L = newState();
        L.openLibs();
    }

    @AfterEach
    void closeState() {
        L.close();
    }

    /**
     * Runs a chunk on an emptied stack and gives the text of its last result, or null when it
     * returns nothing.
     */
    protected String lastResult(String chunk) {
        L.setTop(0);
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
        return L.getTop() == 0 ? null : L.toString(-1);
    }

    /** Runs the statements under pcall and gives "ok", or the error's text. */
    protected String pcallOutcome(String statements) {
        return result("local ok, e = pcall(function() " + statements + " end) return ok and 'ok' or tostring(e)");
    }

    /** Runs a chunk named "test" that returns one value, and gives that value's text. */
    protected String result(String chunk) {
        assertEquals(0, L.LloadBuffer(chunk.getBytes(UTF_8), "=test"), () -> L.toString(-1));
        assertEquals(0, L.pcall(0, 1, 0), () -> L.toString(-1));
        String result = L.toString(-1);
        L.pop(1);
        return result;
    }
}
