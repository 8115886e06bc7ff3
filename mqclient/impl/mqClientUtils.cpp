// Text utilities: unescaping, subscription-list parsing and hiding secret
// property values in logs.
#include <ctype.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mqClientUtils.h"

namespace {

// Turns user-written text into plain C strings and holds back secrets from log output. The list
// parser copies its input, cuts the copy into entries at commas, reads the flags after a
// semicolon, and then runs the unescaper over each topic in place before handing it to the
// callback. Because cutting comes before unescaping, a comma or semicolon written as an escape
// such as \x2c ends up inside the topic instead of splitting it. Bad input is reported through the
// shared error macro and a -1 return. The log helper stands apart and works on property names
// alone.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool isOctal(char ch) { return ch >= '0' && ch <= '7'; }

#define UTILS_ERROR(...) MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING, __VA_ARGS__)

}  // namespace

extern "C" int mqClient_utils_unescape(const char *input, char *output, size_t outSize) {
  if (input == nullptr || output == nullptr || outSize == 0) {
    UTILS_ERROR("Null pointer or zero size in mqClient_utils_unescape(), input ptr '%p', output ptr '%p', size %u",
                (const void *)input, (void *)output, (unsigned)outSize);
    if (output != nullptr && outSize > 0) output[0] = '\0';
    return -1;
  }
  // Input and output may share a buffer: the output never runs ahead of
  // the input, but the error texts need the original, so keep a copy.
  std::string original(input);
  const char *in = original.c_str();
  size_t i = 0, o = 0;
  for (;;) {
    // Checked before each character and before the terminator, so a result of n characters needs
    // outSize of at least n + 1: with size 4, "abc" fits and "abcd" fails here when o reaches 4.
    if (o >= outSize) {
      UTILS_ERROR("Output buffer of size %u not large enough for input string '%s' in mqClient_utils_unescape()",
                  (unsigned)outSize, in);
      output[0] = '\0';
      return -1;
    }
    char ch = in[i];
    if (ch == '\0') {
      output[o] = '\0';
      return 0;
    }
    // A lone backslash at the very end has nothing to escape, so it is copied as it stands.
    if (ch != '\\' || in[i + 1] == '\0') {
      output[o++] = ch;
      ++i;
      continue;
    }
    char e = in[i + 1];
    int value = -1;
    size_t used = 2;
    switch (e) {
      case '\\': value = '\\'; break;
      case 'a': value = 7; break;
      case 'b': value = 8; break;
      case 'f': value = 12; break;
      case 'n': value = 10; break;
      case 'r': value = 13; break;
      case 't': value = 9; break;
      case 'v': value = 11; break;
      case 'x': {
        int hi = hexValue(in[i + 2]);
        // The second digit is read only when the first was valid, which keeps the lookahead from
        // passing the terminator. Exactly two digits are needed; otherwise value stays -1 and the
        // text is kept literally.
        int lo = hi >= 0 ? hexValue(in[i + 3]) : -1;
        if (lo >= 0) {
          value = hi * 16 + lo;
          used = 4;
        }
        break;
      }
      default:
        if (isOctal(e) && isOctal(in[i + 2]) && isOctal(in[i + 3])) {
          // Three octal digits can exceed a byte, so only the low eight bits are kept: \101 gives
          // 64 + 0 + 1 = 65, 'A', while \400 gives 256, which wraps to 0 and is rejected below.
          value = ((e - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0')) & 0xFF;
          used = 4;
        }
        break;
    }
    if (value < 0) {
      // Not an escape we know: keep the backslash and the next character.
      output[o++] = ch;
      // Going back to the top lets the size check there report the overflow.
      if (o >= outSize) continue;
      output[o++] = e;
      i += 2;
      continue;
    }
    // A NUL in the middle would silently cut the C string short, so it is an error.
    if (value == 0) {
      UTILS_ERROR("Invalid escape sequence (NUL character result) at input index %ld for input '%s' in "
                  "mqClient_utils_unescape()",
                  (long)i, in);
      output[0] = '\0';
      return -1;
    }
    output[o++] = (char)value;
    i += used;
  }
}

// Entries are checked and delivered one at a time, so callbacks for earlier topics have already
// run when a later entry turns out to be malformed.
extern "C" int mqClient_utils_parseSubscriptionList(const char *input, mqClient_utils_subscriptionCallback callback,
                                                    void *user_p, uint32_t parseFlags, const char *info) {
  if (input == nullptr || callback == nullptr || info == nullptr) {
    UTILS_ERROR("Null input, callback or info pointer in mqClient_utils_parseSubscriptionList(), input ptr '%p', "
                "callback ptr '%p', info ptr '%p'",
                (const void *)input, (void *)callback, (const void *)info);
    return -1;
  }
  if (input[0] == '\0') return 0;
  size_t len = strlen(input);
  char *work = static_cast<char *>(malloc(len + 1));
  if (work == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate %u bytes of memory in mqClient_utils_parseSubscriptionList()",
                       (unsigned)(len + 1));
    return -1;
  }
  // The copy is needed because separators are overwritten with terminators and topics are
  // unescaped in place. Offsets into it match offsets into the caller's input, which the error
  // texts rely on.
  memcpy(work, input, len + 1);
  int result = 0;
  size_t pos = 0;
  for (;;) {
    // Catches a leading comma or two in a row, as in "a,,b"; a trailing one is caught at the end
    // of the loop.
    if (work[pos] == ',') {
      UTILS_ERROR("Unexpected comma found at offset %lu %s", (unsigned long)pos, info);
      result = -1;
      break;
    }
    size_t entryEnd = pos;
    while (work[entryEnd] != '\0' && work[entryEnd] != ',') ++entryEnd;
    // Must be read before the next line overwrites the separator, or every entry would look like
    // the last.
    bool last = work[entryEnd] == '\0';
    work[entryEnd] = '\0';
    char *topic = work + pos;
    uint32_t flags = 0;
    bool bad = false;
    if (!(parseFlags & MQCLIENT_UTILS_PARSE_NO_FLAGS)) {
      char *semi = strchr(topic, ';');
      if (semi != nullptr) {
        // Both the topic and the flags must be non-empty once a semicolon is present.
        if (semi == topic || semi[1] == '\0') {
          UTILS_ERROR("Unexpected semicolon found at offset %lu %s", (unsigned long)(semi - work), info);
          result = -1;
          break;
        }
        *semi = '\0';
        char *f = semi + 1;
        for (;;) {
          while (*f == ' ' || *f == '\t') ++f;
          char *valueStart = f;
          size_t off = (size_t)(f - work);
          // The character after the name must not continue a word, so a longer name that merely
          // starts this way falls through to the number parser and is rejected.
          if (strncasecmp(f, "RX_ALL_DTO", 10) == 0 && !isalnum((unsigned char)f[10]) && f[10] != '_') {
            flags |= 4;
            f += 10;
          } else {
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            char *endp = nullptr;
            // Base 0 accepts decimal, 0x hex and leading-zero octal. Values are ORed together:
            // "0x10|2" gives 16 | 2 = 18.
            long long v = strtoll(f, &endp, 0);
            if (endp == f || v < 0 || errno != 0) {
              size_t n = strcspn(valueStart, " \t|");
              std::string word(valueStart, n);
              UTILS_ERROR("Bad flags value '%s' found at offset %lu %s", word.c_str(), (unsigned long)off, info);
              // The break leaves only the flag loop, so this carries the failure out to the entry
              // loop.
              bad = true;
              break;
            }
            flags |= (uint32_t)v;
            f = endp;
          }
          while (*f == ' ' || *f == '\t') ++f;
          if (*f == '\0') break;
          if (*f != '|') {
            UTILS_ERROR("Bad flag separator character '%c' found at offset %lu %s", *f, (unsigned long)(f - work),
                        info);
            bad = true;
            break;
          }
          // Another value must follow, so "1|" fails on the next pass, where no digits are found.
          ++f;
        }
      }
    }
    if (bad) {
      result = -1;
      break;
    }
    if (!(parseFlags & MQCLIENT_UTILS_PARSE_NO_ESCAPES)) {
      // Unescaping never lengthens the text, so the topic's own length plus terminator is enough
      // room.
      if (mqClient_utils_unescape(topic, topic, strlen(topic) + 1) != 0) {
        UTILS_ERROR("Bad escape processing found in sub-string starting at offset %lu %s", (unsigned long)pos, info);
        result = -1;
        break;
      }
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Invoking callback with topic '%s', flags 0x%x from mqClient_utils_parseSubscriptionList()",
                 topic, flags);
    // The topic points into the work buffer, which is freed before this function returns, so a
    // callback that keeps it must copy it.
    int rc = callback(topic, flags, user_p);
    if (rc != 0) {
      result = rc;
      break;
    }
    if (last) break;
    pos = entryEnd + 1;
    // A comma with nothing after it would otherwise deliver an empty topic; "a,b," is reported at
    // offset 3, after both callbacks have run.
    if (work[pos] == '\0') {
      UTILS_ERROR("Unexpected comma found at offset %lu %s", (unsigned long)entryEnd, info);
      result = -1;
      break;
    }
  }
  // Every exit from the loop comes through here, so the copy is freed on failure too.
  free(work);
  return result;
}

// Weak: the session-property code carries a stricter form (it also hides
// keys it does not know); when linked in, that one is used.
__attribute__((weak)) const char *_mqClient_propValueForLog(const char *name, const char *value) {
  // Matched without regard to case against the whole name. A name not listed here has its value
  // shown as it is, so a new secret property must be added.
  static const char *const secrets[] = {"SESSION_PASSWORD", "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD",
                                        "SESSION_SSL_CLIENT_PSK", "SESSION_OAUTH2_ACCESS_TOKEN",
                                        "SESSION_OIDC_ID_TOKEN"};
  if (name == nullptr) return "<NULL Property>";
  for (const char *s : secrets)
    if (strcasecmp(name, s) == 0) return "<hidden>";
  return value != nullptr ? value : "<Null Value>";
}
