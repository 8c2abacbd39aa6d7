// Pattern matching for the string library of sandboxed states: find, match, gmatch and gsub
// with the semantics of Lua 5.1's patterns. A match is one long C call that no hook sees, and
// a backtracking pattern can take exponential time, so the matcher counts its steps (each
// pattern item tried, each character scanned in bulk by the thirty-two) against the state's
// instruction budget, and ends, as the count hook does, when the budget is spent or Java
// interrupts the state. Its recursion depth is bounded by the pattern guard of
// library_guards.cpp, which refuses patterns of more than 200 quantified items and captures.
#include <cctype>
#include <cstddef>
#include <cstring>

#include "sandbox/sandbox.h"

namespace {

constexpr char kEscape = '%';
constexpr char kSpecials[] = "^$*+?.([%-";

// Capture lengths that are no lengths.
constexpr std::ptrdiff_t kUnfinished = -1;
constexpr std::ptrdiff_t kPosition = -2;

// Steps are charged to the state in batches of this many.
constexpr long long kBatch = 4096;

// Bytes compared or scanned per counted step.
constexpr std::ptrdiff_t kBytesPerStep = 32;

int uchar(char c) { return static_cast<unsigned char>(c); }

struct Capture {
    const char* init;
    std::ptrdiff_t len;
};

struct Matcher {
    lua_State* L;
    const char* begin;
    const char* end;  // the subject's last byte is end[-1]; end[0] is its terminating zero
    int level = 0;
    long long steps = 0;
    Capture capture[LUA_MAXCAPTURES];

    Matcher(lua_State* state, const char* subject, std::size_t length)
        : L(state), begin(subject), end(subject + length) {}

    void step(long long count = 1) {
        steps += count;
        if (steps >= kBatch) flush();
    }

    void flush() {
        long long pending = steps;
        steps = 0;
        chargeSteps(L, pending);
    }
};

// The end of the single-character class that starts at p.
const char* classEnd(Matcher& m, const char* p) {
    switch (*p++) {
        case kEscape:
            if (*p == '\0') luaL_error(m.L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            if (*p == '^') ++p;
            do {
                if (*p == '\0') luaL_error(m.L, "malformed pattern (missing ']')");
                if (*(p++) == kEscape && *p != '\0') ++p;
            } while (*p != ']');
            return p + 1;
        default:
            return p;
    }
}

// Whether c belongs to the class %cl; an upper-case letter names the complement.
bool inClass(int c, int cl) {
    bool member;
    switch (std::tolower(cl)) {
        case 'a':
            member = std::isalpha(c);
            break;
        case 'c':
            member = std::iscntrl(c);
            break;
        case 'd':
            member = std::isdigit(c);
            break;
        case 'l':
            member = std::islower(c);
            break;
        case 'p':
            member = std::ispunct(c);
            break;
        case 's':
            member = std::isspace(c);
            break;
        case 'u':
            member = std::isupper(c);
            break;
        case 'w':
            member = std::isalnum(c);
            break;
        case 'x':
            member = std::isxdigit(c);
            break;
        case 'z':
            member = c == 0;
            break;
        default:
            return cl == c;
    }
    return std::isupper(cl) ? !member : member;
}

// Whether c belongs to the set [...] from p (at '[') to close (at ']').
bool inSet(Matcher& m, int c, const char* p, const char* close) {
    m.step(1 + (close - p) / kBytesPerStep);
    bool found = true;
    if (p[1] == '^') {
        found = false;
        ++p;
    }
    while (++p < close) {
        if (*p == kEscape) {
            ++p;
            if (inClass(c, uchar(*p))) return found;
        } else if (p[1] == '-' && p + 2 < close) {
            p += 2;
            if (uchar(p[-2]) <= c && c <= uchar(*p)) return found;
        } else if (uchar(*p) == c) {
            return found;
        }
    }
    return !found;
}

// Whether c matches the single-character class from p to ep.
bool singleMatch(Matcher& m, int c, const char* p, const char* ep) {
    switch (*p) {
        case '.':
            return true;
        case kEscape:
            return inClass(c, uchar(p[1]));
        case '[':
            return inSet(m, c, p, ep - 1);
        default:
            return uchar(*p) == c;
    }
}

const char* doMatch(Matcher& m, const char* s, const char* p);

const char* maxExpand(Matcher& m, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (s + i < m.end && singleMatch(m, uchar(s[i]), p, ep)) {
        ++i;
        m.step();
    }
    for (; i >= 0; --i) {
        if (const char* res = doMatch(m, s + i, ep + 1)) return res;
    }
    return nullptr;
}

const char* minExpand(Matcher& m, const char* s, const char* p, const char* ep) {
    for (;;) {
        if (const char* res = doMatch(m, s, ep + 1)) return res;
        if (s < m.end && singleMatch(m, uchar(*s), p, ep)) {
            ++s;
        } else {
            return nullptr;
        }
    }
}

const char* startCapture(Matcher& m, const char* s, const char* p, std::ptrdiff_t what) {
    if (m.level >= LUA_MAXCAPTURES) luaL_error(m.L, "too many captures");
    m.capture[m.level] = {s, what};
    ++m.level;
    const char* res = doMatch(m, s, p);
    if (res == nullptr) --m.level;
    return res;
}

int captureToClose(Matcher& m) {
    for (int level = m.level - 1; level >= 0; --level) {
        if (m.capture[level].len == kUnfinished) return level;
    }
    return luaL_error(m.L, "invalid pattern capture");
}

const char* endCapture(Matcher& m, const char* s, const char* p) {
    int open = captureToClose(m);
    m.capture[open].len = s - m.capture[open].init;
    const char* res = doMatch(m, s, p);
    if (res == nullptr) m.capture[open].len = kUnfinished;
    return res;
}

const char* matchBalance(Matcher& m, const char* s, const char* p) {
    if (p[0] == '\0' || p[1] == '\0') luaL_error(m.L, "unbalanced pattern");
    if (*s != *p) return nullptr;
    int open = p[0];
    int close = p[1];
    int depth = 1;
    while (++s < m.end) {
        m.step();
        if (*s == close) {
            if (--depth == 0) return s + 1;
        } else if (*s == open) {
            ++depth;
        }
    }
    return nullptr;
}

int checkCapture(Matcher& m, int digit) {
    int index = digit - '1';
    if (index < 0 || index >= m.level || m.capture[index].len == kUnfinished) {
        return luaL_error(m.L, "invalid capture index");
    }
    return index;
}

// A back reference %1-%9; a position capture never matches one.
const char* matchCapture(Matcher& m, const char* s, int digit) {
    const Capture& capture = m.capture[checkCapture(m, digit)];
    if (capture.len < 0) return nullptr;
    m.step(1 + capture.len / kBytesPerStep);
    if (m.end - s >= capture.len && std::memcmp(capture.init, s, capture.len) == 0) {
        return s + capture.len;
    }
    return nullptr;
}

// The end of the match of pattern p at s, or null. Single items without a quantifier loop;
// quantified items and captures recurse.
const char* doMatch(Matcher& m, const char* s, const char* p) {
    for (;;) {
        m.step();
        switch (*p) {
            case '(':
                if (p[1] == ')') return startCapture(m, s, p + 2, kPosition);
                return startCapture(m, s, p + 1, kUnfinished);
            case ')':
                return endCapture(m, s, p + 1);
            case '\0':
                return s;
            case '$':
                if (p[1] == '\0') return s == m.end ? s : nullptr;
                break;
            case kEscape:
                if (p[1] == 'b') {
                    s = matchBalance(m, s, p + 2);
                    if (s == nullptr) return nullptr;
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (*p != '[') luaL_error(m.L, "missing '[' after '%%f' in pattern");
                    const char* ep = classEnd(m, p);
                    int previous = s == m.begin ? '\0' : uchar(s[-1]);
                    if (inSet(m, previous, p, ep - 1) || !inSet(m, uchar(*s), p, ep - 1)) {
                        return nullptr;
                    }
                    p = ep;
                    continue;
                }
                if (std::isdigit(uchar(p[1]))) {
                    s = matchCapture(m, s, uchar(p[1]));
                    if (s == nullptr) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default:
                break;
        }
        const char* ep = classEnd(m, p);
        m.step((ep - p) / kBytesPerStep);
        bool matched = s < m.end && singleMatch(m, uchar(*s), p, ep);
        switch (*ep) {
            case '?':
                if (matched) {
                    if (const char* res = doMatch(m, s + 1, ep + 1)) return res;
                }
                p = ep + 1;
                continue;
            case '*':
                return maxExpand(m, s, p, ep);
            case '+':
                return matched ? maxExpand(m, s + 1, p, ep) : nullptr;
            case '-':
                return minExpand(m, s, p, ep);
            default:
                if (!matched) return nullptr;
                ++s;
                p = ep;
        }
    }
}

void pushCapture(Matcher& m, int i, const char* s, const char* e) {
    if (i >= m.level) {
        if (i != 0) luaL_error(m.L, "invalid capture index");
        lua_pushlstring(m.L, s, e - s);
        return;
    }
    const Capture& capture = m.capture[i];
    if (capture.len == kUnfinished) luaL_error(m.L, "unfinished capture");
    if (capture.len == kPosition) {
        lua_pushinteger(m.L, capture.init - m.begin + 1);
    } else {
        lua_pushlstring(m.L, capture.init, capture.len);
    }
}

// Pushes the captures, or the whole match (s to e) when there are none and s is given.
int pushCaptures(Matcher& m, const char* s, const char* e) {
    int count = m.level == 0 && s != nullptr ? 1 : m.level;
    luaL_checkstack(m.L, count, "too many captures");
    for (int i = 0; i < count; ++i) pushCapture(m, i, s, e);
    return count;
}

// The first occurrence of the plain text needle in the haystack, or null.
const char* findPlain(Matcher& m, const char* haystack, std::size_t length, const char* needle,
                      std::size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (needleLength > length) return nullptr;
    const char* last = haystack + (length - needleLength);
    for (const char* from = haystack; from <= last;) {
        auto* found = static_cast<const char*>(std::memchr(from, *needle, last - from + 1));
        if (found == nullptr) return nullptr;
        m.step(1 + (found - from + static_cast<std::ptrdiff_t>(needleLength)) / kBytesPerStep);
        if (std::memcmp(found + 1, needle + 1, needleLength - 1) == 0) return found;
        from = found + 1;
    }
    return nullptr;
}

// A string position from Lua: negative counts from the end, then 0-based and clamped.
std::ptrdiff_t startOffset(lua_Integer position, std::size_t length) {
    if (position < 0) position += static_cast<lua_Integer>(length) + 1;
    std::ptrdiff_t offset = (position >= 0 ? position : 0) - 1;
    if (offset < 0) return 0;
    return static_cast<std::size_t>(offset) > length ? static_cast<std::ptrdiff_t>(length) : offset;
}

int findOrMatch(lua_State* L, bool find) {
    std::size_t length;
    std::size_t patternLength;
    const char* s = luaL_checklstring(L, 1, &length);
    const char* p = luaL_checklstring(L, 2, &patternLength);
    std::ptrdiff_t init = startOffset(luaL_optinteger(L, 3, 1), length);
    Matcher m(L, s, length);
    if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
        const char* found = findPlain(m, s + init, length - init, p, patternLength);
        m.flush();
        if (found != nullptr) {
            lua_pushinteger(L, found - s + 1);
            lua_pushinteger(L, found - s + static_cast<std::ptrdiff_t>(patternLength));
            return 2;
        }
    } else {
        bool anchored = *p == '^';
        if (anchored) ++p;
        const char* from = s + init;
        do {
            m.level = 0;
            if (const char* res = doMatch(m, from, p)) {
                m.flush();
                if (!find) return pushCaptures(m, from, res);
                lua_pushinteger(L, from - s + 1);
                lua_pushinteger(L, res - s);
                return pushCaptures(m, nullptr, nullptr) + 2;
            }
        } while (from++ < m.end && !anchored);
        m.flush();
    }
    lua_pushnil(L);
    return 1;
}

// The iterator of gmatch: upvalues are the subject, the pattern and the offset to go on from.
int gmatchStep(lua_State* L) {
    std::size_t length;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &length);
    const char* p = lua_tostring(L, lua_upvalueindex(2));
    Matcher m(L, s, length);
    for (const char* from = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
         from <= m.end; ++from) {
        m.level = 0;
        if (const char* e = doMatch(m, from, p)) {
            lua_Integer next = e - s;
            // An empty match moves on by one.
            if (e == from) ++next;
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            m.flush();
            return pushCaptures(m, from, e);
        }
    }
    m.flush();
    return 0;
}

// Adds the replacement string (argument 3) with %0-%9 expanded.
void addExpanded(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
    std::size_t length;
    const char* replacement = lua_tolstring(m.L, 3, &length);
    m.step(1 + static_cast<std::ptrdiff_t>(length) / kBytesPerStep);
    for (std::size_t i = 0; i < length; ++i) {
        if (replacement[i] != kEscape) {
            luaL_addchar(b, replacement[i]);
            continue;
        }
        // A trailing % adds the string's terminating zero, as Lua 5.1 does.
        ++i;
        if (!std::isdigit(uchar(replacement[i]))) {
            luaL_addchar(b, replacement[i]);
        } else if (replacement[i] == '0') {
            m.step(1 + (e - s) / kBytesPerStep);
            luaL_addlstring(b, s, e - s);
        } else {
            pushCapture(m, replacement[i] - '1', s, e);
            luaL_addvalue(b);
        }
    }
}

void addReplacement(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = m.L;
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING:
            addExpanded(m, b, s, e);
            return;
        case LUA_TFUNCTION: {
            checkNativeStack(L, kStackPerReentry);
            lua_pushvalue(L, 3);
            int count = pushCaptures(m, s, e);
            lua_call(L, count, 1);
            break;
        }
        case LUA_TTABLE:
            // An __index metamethod may run Lua code.
            checkNativeStack(L, kStackPerReentry);
            pushCapture(m, 0, s, e);
            lua_gettable(L, 3);
            break;
    }
    if (!lua_toboolean(L, -1)) {
        lua_settop(L, -2);
        lua_pushlstring(L, s, e - s);
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    m.step(1 + static_cast<std::ptrdiff_t>(lua_objlen(L, -1)) / kBytesPerStep);
    luaL_addvalue(b);
}

}  // namespace

int countingFind(lua_State* L) { return findOrMatch(L, true); }

int countingMatch(lua_State* L) { return findOrMatch(L, false); }

int countingGmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatchStep, 3);
    return 1;
}

int countingGsub(lua_State* L) {
    std::size_t length;
    const char* src = luaL_checklstring(L, 1, &length);
    const char* p = luaL_checkstring(L, 2);
    int replacementType = lua_type(L, 3);
    int maxReplacements = luaL_optint(L, 4, static_cast<int>(length + 1));
    luaL_argcheck(L,
                  replacementType == LUA_TNUMBER || replacementType == LUA_TSTRING ||
                      replacementType == LUA_TFUNCTION || replacementType == LUA_TTABLE,
                  3, "string/function/table expected");
    bool anchored = *p == '^';
    if (anchored) ++p;
    int replaced = 0;
    Matcher m(L, src, length);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    while (replaced < maxReplacements) {
        m.level = 0;
        const char* e = doMatch(m, src, p);
        if (e != nullptr) {
            ++replaced;
            addReplacement(m, &b, src, e);
        }
        if (e != nullptr && e > src) {
            src = e;
        } else if (src < m.end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchored) break;
    }
    m.step((m.end - src) / kBytesPerStep);
    m.flush();
    luaL_addlstring(&b, src, m.end - src);
    luaL_pushresult(&b);
    lua_pushinteger(L, replaced);
    return 2;
}
