// Text across the boundary, whole and in both directions: Lua strings are byte strings
// that may hold any byte, zero included; Java strings are UTF-16 that may hold unpaired
// surrogates. Java never receives ill-formed modified UTF-8, and no length is cut.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Sequences of one to three bytes without a zero byte, as NewStringUTF takes them.
bool isModifiedUtf8(const unsigned char* s, std::size_t length) {
    const unsigned char* end = s + length;
    while (s < end) {
        unsigned char lead = *s;
        std::size_t size = lead == 0               ? 0
                           : lead < 0x80           ? 1
                           : (lead & 0xE0) == 0xC0 ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                                                   : 0;
        if (size == 0 || size > static_cast<std::size_t>(end - s)) return false;
        for (std::size_t i = 1; i < size; ++i) {
            if (!isContinuation(s[i])) return false;
        }
        s += size;
    }
    return true;
}

// Decodes UTF-8 into UTF-16 at out, which has room for one unit per byte, and gives the
// number of units. Each byte that starts no well-formed sequence becomes U+FFFD; an
// encoded surrogate becomes that code unit.
std::size_t decodeUtf8(const unsigned char* s, std::size_t length, jchar* out) {
    static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    const unsigned char* end = s + length;
    jchar* start = out;
    while (s < end) {
        unsigned char lead = *s;
        std::size_t size = lead < 0x80                      ? 1
                           : (lead & 0xE0) == 0xC0          ? 2
                           : (lead & 0xF0) == 0xE0          ? 3
                           : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                            : 0;
        bool wellFormed = size > 0 && size <= static_cast<std::size_t>(end - s);
        for (std::size_t i = 1; wellFormed && i < size; ++i) wellFormed = isContinuation(s[i]);
        if (!wellFormed) {
            *out++ = 0xFFFD;
            ++s;
            continue;
        }
        unsigned long code = lead & leadMask[size];
        for (std::size_t i = 1; i < size; ++i) code = (code << 6) | (s[i] & 0x3F);
        if (code > 0x10FFFF) {
            *out++ = 0xFFFD;
        } else if (code >= 0x10000) {
            code -= 0x10000;
            *out++ = static_cast<jchar>(0xD800 + (code >> 10));
            *out++ = static_cast<jchar>(0xDC00 + (code & 0x3FF));
        } else {
            *out++ = static_cast<jchar>(code);
        }
        s += size;
    }
    return static_cast<std::size_t>(out - start);
}

bool isHighSurrogate(jchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(jchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Encodes UTF-16 units as UTF-8, counting the bytes and writing them when out is set. A
// surrogate pair is one four-byte sequence, any other unit one to three bytes. A high
// surrogate that ends the units waits for the next ones unless `last`; gives the number
// of units consumed.
std::size_t encodeUtf16(const jchar* units, std::size_t count, bool last, char*& out,
                        std::size_t& size) {
    std::size_t i = 0;
    while (i < count) {
        unsigned long code = units[i];
        std::size_t taken = 1;
        if (isHighSurrogate(units[i])) {
            if (i + 1 == count && !last) break;
            if (i + 1 < count && isLowSurrogate(units[i + 1])) {
                code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                taken = 2;
            }
        }
        std::size_t bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (out != nullptr) {
            if (bytes == 1) {
                *out++ = static_cast<char>(code);
            } else {
                static const unsigned char leadMark[] = {0, 0, 0xC0, 0xE0, 0xF0};
                *out++ = static_cast<char>(leadMark[bytes] | (code >> (6 * (bytes - 1))));
                for (std::size_t k = bytes - 1; k > 0; --k) {
                    *out++ = static_cast<char>(0x80 | ((code >> (6 * (k - 1))) & 0x3F));
                }
            }
        }
        size += bytes;
        i += taken;
    }
    return i;
}

// Runs the string's units through encodeUtf16 a slice at a time, so that no copy of the
// whole UTF-16 text is made; gives the number of bytes, written at out unless it is null.
std::size_t encodeJavaString(JNIEnv* env, jstring string, std::size_t length, char* out) {
    constexpr std::size_t kSlice = 512;
    jchar units[kSlice];
    std::size_t size = 0;
    std::size_t start = 0;
    while (start < length) {
        std::size_t count = length - start < kSlice ? length - start : kSlice;
        env->GetStringRegion(string, static_cast<jsize>(start), static_cast<jsize>(count), units);
        start += encodeUtf16(units, count, start + count == length, out, size);
    }
    return size;
}

}  // namespace

jstring newJavaString(JNIEnv* env, const char* chars, std::size_t length) {
    if (chars == nullptr) return nullptr;
    if (length > static_cast<std::size_t>(INT_MAX)) {
        char message[64];
        std::snprintf(message, sizeof message, "string too long for Java (%zu bytes)", length);
        throwLuaException(env, message, LUA_ERRRUN);
        return nullptr;
    }
    auto bytes = reinterpret_cast<const unsigned char*>(chars);
    if (isModifiedUtf8(bytes, length)) return env->NewStringUTF(chars);
    // No byte decodes to more than one unit but a four-byte sequence, to two.
    constexpr std::size_t kInline = 256;
    jchar inlineUnits[kInline];
    jchar* units = inlineUnits;
    if (length > kInline) {
        units = static_cast<jchar*>(std::malloc(length * sizeof(jchar)));
        if (units == nullptr) {
            throwOutOfMemory(env, "no memory to decode a Lua string for Java");
            return nullptr;
        }
    }
    std::size_t count = decodeUtf8(bytes, length, units);
    jstring result = env->NewString(units, static_cast<jsize>(count));
    if (units != inlineUnits) std::free(units);
    return result;
}

jstring newJavaString(JNIEnv* env, const char* chars) {
    return chars == nullptr ? nullptr : newJavaString(env, chars, std::strlen(chars));
}

UtfChars::UtfChars(JNIEnv* env, jstring string) : chars_(inline_) {
    auto length = static_cast<std::size_t>(env->GetStringLength(string));
    // At most three bytes for each unit, and the closing zero.
    if (3 * length + 1 > sizeof inline_) {
        chars_ =
            static_cast<char*>(std::malloc(encodeJavaString(env, string, length, nullptr) + 1));
        if (chars_ == nullptr) {
            throwOutOfMemory(env, "no memory for the UTF-8 text of a Java string");
            return;
        }
    }
    size_ = encodeJavaString(env, string, length, chars_);
    chars_[size_] = '\0';
}

UtfChars::~UtfChars() {
    if (chars_ != inline_) std::free(chars_);
}

bool UtfChars::hasNul() const { return std::memchr(chars_, '\0', size_) != nullptr; }

ByteElements::ByteElements(JNIEnv* env, jbyteArray array, std::size_t length) : bytes_(inline_) {
    if (length > sizeof inline_) {
        bytes_ = static_cast<char*>(std::malloc(length));
        if (bytes_ == nullptr) {
            throwOutOfMemory(env, "no memory for a copy of a Java byte array");
            return;
        }
    }
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<jbyte*>(bytes_));
}

ByteElements::~ByteElements() {
    if (bytes_ != inline_) std::free(bytes_);
}
