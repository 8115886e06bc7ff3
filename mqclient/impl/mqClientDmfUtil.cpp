// Small helpers of the wire codec: base64 (standard and URL-safe
// alphabets), random client-name text and time-out ticks.
#include <cstring>

#include "mqClientDmf.h"
#include "mqClientInt.h"

// Turns bytes into base64 text and back in caller-supplied buffers, and builds random text and
// tick counts. One encoder serves both alphabets, while decoding accepts only the standard one.
// The random-text builder relies on the encoder succeeding without room for padding or a NUL. No
// state is kept between calls.
static const char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kUrl64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Counts padding but not the NUL: 4 bytes give 8. The 64-bit sum keeps n + 2 from wrapping.
uint32_t _mqClient_base64EncodedLen(uint32_t n) { return (uint32_t)(((uint64_t)n + 2) / 3 * 4); }

// Output stops at outSize: success as long as every character carrying
// input bits was written; '=' padding and the NUL only where room remains.
int _mqClient_base64EncodeWithAlphabet(const unsigned char *in, uint32_t inLen, char *out,
                                       uint32_t outSize, const char *alphabet) {
  uint32_t o = 0, i = 0;
  while (i < inLen) {
    uint32_t n = inLen - i >= 3 ? 3 : inLen - i;
    uint32_t v = (uint32_t)in[i] << 16;
    if (n > 1) v |= (uint32_t)in[i + 1] << 8;
    if (n > 2) v |= in[i + 2];
    char c[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                 alphabet[v & 63]};
    // n bytes fill n + 1 characters: a final single byte needs two, and the other two are padding.
    uint32_t carrying = n + 1;
    for (uint32_t k = 0; k < 4; k++) {
      bool pad = k >= carrying;
      if (o >= outSize) {
        if (pad) break;
        uint32_t left = inLen - i;
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "B64 encode did not work, input length = %u, final input length = %u, "
                     "output length = %u, final output length = %u",
                     inLen, left, outSize, 0u);
        return -1;
      }
      out[o++] = pad ? '=' : c[k];
    }
    i += n;
  }
  if (o < outSize) out[o] = 0;
  return 0;
}

int _mqClient_base64Encode(const unsigned char *in, uint32_t inLen, char *out, uint32_t outSize) {
  return _mqClient_base64EncodeWithAlphabet(in, inLen, out, outSize, kStd64);
}

static int decodeChar(char c) {
  // strchr would match the terminator for a NUL and yield index 64, so NUL is excluded first.
  const char *p = c ? strchr(kStd64, c) : nullptr;
  return p ? (int)(p - kStd64) : -1;
}

// *size_p is the capacity on entry and the decoded length on return, 0 on failure.
int _mqClient_base64Decode(const char *in, uint32_t inLen, unsigned char *out, uint32_t *size_p) {
  uint32_t outSize = *size_p;
  if (inLen == 0) {
    *size_p = 0;
    if (outSize > 0) out[0] = 0;
    return 0;
  }
  if (inLen % 4 != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Bad input length of %u for b64-encoded string", inLen);
    *size_p = 0;
    return -1;
  }
  // The length is a nonzero multiple of 4 here, so inLen - 2 is in range. "QQ==" has pad 2 and
  // need 1.
  uint32_t pad = in[inLen - 1] == '=' ? (in[inLen - 2] == '=' ? 2 : 1) : 0;
  uint32_t need = inLen / 4 * 3 - pad;
  if (need > outSize) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Output buffer of length %u for b64-decode too small, need %u minimum", outSize,
                 need);
    *size_p = 0;
    return -1;
  }
  uint32_t o = 0;
  for (uint32_t i = 0; i < inLen; i += 4) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; k++) {
      // '=' counts as zero bits only in the tail of the last group; elsewhere decodeChar rejects
      // it.
      bool isPad = i + 4 == inLen && k >= 4 - pad;
      int d = isPad ? 0 : decodeChar(in[i + k]);
      if (d < 0) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Bad character of 0x%02x for b64-encoded string",
                     (unsigned char)in[i + k]);
        *size_p = 0;
        return -1;
      }
      v = (v << 6) | (uint32_t)d;
    }
    unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
    for (uint32_t k = 0; k < 3 && o < need; k++) out[o++] = b[k];
  }
  // An exact fit gets no NUL, so callers must go by *size_p.
  if (o < outSize) out[o] = 0;
  *size_p = o;
  return 0;
}

int _mqClient_generateRandomString(char *buf, uint32_t size) {
  if (size == 0) return 0;
  uint32_t i = 0;
  while (i < size - 1) {
    unsigned char rnd[16];
    int rc = _mqClient_readRandom(rnd);
    if (rc != 0) return rc;
    uint32_t remaining = size - i;
    int erc;
    if (remaining < 22) {
      uint32_t r = remaining - 1;
      // Enough bytes for at least r characters: r = 10 gives n = 8, which encodes to 11 and just
      // fits remaining.
      uint32_t n = (r / 4) * 3 + r % 4;
      erc = _mqClient_base64EncodeWithAlphabet(rnd, n, buf + i, remaining, kUrl64);
    } else {
      erc = _mqClient_base64EncodeWithAlphabet(rnd, 16, buf + i, 22, kUrl64);
    }
    if (erc != 0) return -1;
    // 16 bytes make 22 characters, but the last carries only 2 random bits, so the next round or
    // the final NUL overwrites it.
    i += 21;
  }
  buf[size - 1] = 0;
  return 0;
}

uint32_t _mqClient_timeoutToTicksMs(uint32_t tickMs, uint32_t ms) {
  if (ms == 0) return 0;
  if (tickMs == 0) tickMs = 1;
  // Rounds up, then adds a tick because a wait may start partway through one: 25 ms at 10 ms per
  // tick gives 4.
  return (ms + tickMs - 1) / tickMs + 1;
}
