// Lua strings are byte strings; Java strings made from them must never hand the Java
// VM ill-formed modified UTF-8.
#include <vector>

#include "velmora.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Modified UTF-8 as NewStringUTF takes it: sequences of one to three bytes.
bool isModifiedUtf8(const unsigned char* s) {
    while (*s != 0) {
        unsigned char lead = *s;
        int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
        if (length == 0) return false;
        for (int i = 1; i < length; ++i) {
            if (!isContinuation(s[i])) return false;
        }
        s += length;
    }
    return true;
}

// Decodes UTF-8 into UTF-16; each byte that starts no well-formed sequence becomes
// U+FFFD.
std::vector<jchar> decodeUtf8(const unsigned char* s) {
    std::vector<jchar> out;
    while (*s != 0) {
        unsigned char lead = *s;
        int length = lead < 0x80            ? 1
                     : (lead & 0xE0) == 0xC0 ? 2
                     : (lead & 0xF0) == 0xE0 ? 3
                     : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                      : 0;
        bool wellFormed = length > 0;
        for (int i = 1; wellFormed && i < length; ++i) wellFormed = isContinuation(s[i]);
        if (!wellFormed) {
            out.push_back(0xFFFD);
            ++s;
            continue;
        }
        static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        unsigned long code = lead & leadMask[length];
        for (int i = 1; i < length; ++i) code = (code << 6) | (s[i] & 0x3F);
        if (code > 0x10FFFF) {
            out.push_back(0xFFFD);
        } else if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<jchar>(0xD800 + (code >> 10)));
            out.push_back(static_cast<jchar>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<jchar>(code));
        }
        s += length;
    }
    return out;
}

}  // namespace

jstring newJavaString(JNIEnv* env, const char* chars) {
    if (chars == nullptr) return nullptr;
    auto bytes = reinterpret_cast<const unsigned char*>(chars);
    if (isModifiedUtf8(bytes)) return env->NewStringUTF(chars);
    std::vector<jchar> utf16 = decodeUtf8(bytes);
    return env->NewString(utf16.data(), static_cast<jsize>(utf16.size()));
}
