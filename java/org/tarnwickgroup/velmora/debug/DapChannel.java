package org.tarnwickgroup.velmora.debug;

import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;
import org.tarnwickgroup.velmora.debug.json.JsonObject;
import org.tarnwickgroup.velmora.debug.json.JsonParser;

/**
 * The Debug Adapter Protocol's framing: each message is a JSON object after a {@code
 * Content-Length} header and an empty line. Reads on one thread; writes from any, one message
 * at a time.
 */
final class DapChannel {
    /** A header longer than this is no header of the protocol. */
    private static final int MOST_HEADER_BYTES = 8192;
    /** A message longer than this is refused rather than read. */
    private static final int MOST_MESSAGE_BYTES = 64 << 20;

    private final InputStream in;
    private final OutputStream out;
    private final AtomicInteger sequence = new AtomicInteger();

    DapChannel(InputStream in, OutputStream out) {
        this.in = in;
        this.out = out;
    }

    /** The next message, or null at the end of the input. */
    JsonObject read() throws IOException {
        int length = -1;
        while (true) {
            String line = readHeaderLine();
            if (line == null) {
                return null;
            }
            if (line.isEmpty()) {
                if (length >= 0) {
                    break;
                }
                continue;
            }
            int colon = line.indexOf(':');
            if (colon > 0 && line.substring(0, colon).trim().equalsIgnoreCase("Content-Length")) {
                try {
                    length = Integer.parseInt(line.substring(colon + 1).trim());
                } catch (NumberFormatException e) {
                    throw new IOException("bad Content-Length: " + line);
                }
                if (length < 0 || length > MOST_MESSAGE_BYTES) {
                    throw new IOException("message of " + length + " bytes refused");
                }
            }
        }
        byte[] body = in.readNBytes(length);
        if (body.length < length) {
            throw new EOFException("the message ended early");
        }
        return JsonParser.parseString(new String(body, StandardCharsets.UTF_8)).getAsJsonObject();
    }

    private String readHeaderLine() throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        while (true) {
            int b = in.read();
            if (b < 0) {
                return line.size() == 0 ? null : line.toString(StandardCharsets.US_ASCII);
            }
            if (b == '\n') {
                String text = line.toString(StandardCharsets.US_ASCII);
                return text.endsWith("\r") ? text.substring(0, text.length() - 1) : text;
            }
            if (line.size() >= MOST_HEADER_BYTES) {
                throw new IOException("header line too long");
            }
            line.write(b);
        }
    }

    /** Sends a message, giving it the next sequence number. */
    void send(JsonObject message) {
        synchronized (out) {
            message.addProperty("seq", sequence.incrementAndGet());
            byte[] body = message.toString().getBytes(StandardCharsets.UTF_8);
            byte[] header = ("Content-Length: " + body.length + "\r\n\r\n")
                    .getBytes(StandardCharsets.US_ASCII);
            try {
                out.write(header);
                out.write(body);
                out.flush();
            } catch (IOException e) {
                // The client has gone; its reader ends the session.
            }
        }
    }

    void event(String name, JsonObject body) {
        JsonObject message = new JsonObject();
        message.addProperty("type", "event");
        message.addProperty("event", name);
        if (body != null) {
            message.add("body", body);
        }
        send(message);
    }

    void respond(JsonObject request, JsonObject body) {
        JsonObject message = response(request, true);
        if (body != null) {
            message.add("body", body);
        }
        send(message);
    }

    void fail(JsonObject request, String error) {
        JsonObject message = response(request, false);
        message.addProperty("message", error);
        JsonObject body = new JsonObject();
        JsonObject detail = new JsonObject();
        detail.addProperty("id", 1);
        detail.addProperty("format", error);
        detail.addProperty("showUser", false);
        body.add("error", detail);
        message.add("body", body);
        send(message);
    }

    private static JsonObject response(JsonObject request, boolean success) {
        JsonObject message = new JsonObject();
        message.addProperty("type", "response");
        message.addProperty("request_seq", request.has("seq") ? request.get("seq").getAsInt() : 0);
        message.addProperty("command", request.has("command") ? request.get("command").getAsString() : "");
        message.addProperty("success", success);
        return message;
    }
}
