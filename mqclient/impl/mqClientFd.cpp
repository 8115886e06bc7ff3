// Public fd registration: validate, then hand the request to the context
// thread as a command.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mqClientContextInt.h"

// Turns fd registration and unregistration calls into commands for the context thread, and adds
// two small text helpers. Both calls take the same path: look up the context, check the arguments,
// log the request, fill a zeroed command and pass it to _mqClient_sendInterThreadCmd, whose result
// becomes the return code. Nothing is changed here in the context's own fd tables. The helpers
// stand apart from this: one formats into a bounded buffer, the other steps through a separated
// list.
extern "C" mqClient_returnCode_t mqClient_context_registerForFdEvents(
    mqClient_opaqueContext context, int fd, uint32_t events, mqClient_context_fdCallbackFunc callback,
    void *user_p) {
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_registerForFdEvents", context);
    return MQCLIENT_FAIL;
  }
  if (callback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null callback pointer in mqClient_context_registerForFdEvents in context %u",
                       c->contextNum);
    return MQCLIENT_FAIL;
  }
  if (fd < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid FD in mqClient_context_registerForFdEvents in context %u", c->contextNum);
    return MQCLIENT_FAIL;
  }
  // The value is unsigned, so the lower bound refuses exactly 0; 1, 2 and 3 pass.
  if (events < 1 || events > 3) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Attempt to register invalid event set %u for fd %d in context %u in "
                       "mqClient_context_registerForFdEvents",
                       events, fd, c->contextNum);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "mqClient_context_registerForFdEvents, context %u, fd %d, events %u, callback '%p', user data '%p'",
               c->contextNum, fd, events, (void *)callback, user_p);
  // The fd limit check applies only when the context has no registration function of its own in
  // regFdFunc_p; a nonzero result ends the call before a command is built.
  if (c->fdFuncInfo.regFdFunc_p == nullptr && _mqClient_logTooManyFds(c, fd) != 0) return MQCLIENT_FAIL;
  _mqClient_interThreadCmd_t cmd;
  // Zeroing first leaves confirm and the other unset fields at 0, so this command differs from the
  // unregister one, which sets confirm.
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FD_EVENT_REG;
  cmd.arg.fdArg.fd = fd;
  cmd.arg.fdArg.events = events;
  cmd.u.func.func_p = (void *)callback;
  cmd.u.func.user_p = user_p;
  return (mqClient_returnCode_t)_mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, false,
                                                             "mqClient_context_registerForFdEvents");
}

// Mirrors the registration, but identifies what to remove by fd and event set alone: no callback
// is passed, and u.func stays zeroed in the command although its size is still the one sent.
extern "C" mqClient_returnCode_t mqClient_context_unregisterForFdEvents(mqClient_opaqueContext context,
                                                                        int fd, uint32_t events) {
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_unregisterForFdEvents", context);
    return MQCLIENT_FAIL;
  }
  if (events < 1 || events > 3) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Attempt to unregister invalid event set %u for fd %d in context %u in "
                       "mqClient_context_unregisterForFdEvents",
                       events, fd, c->contextNum);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_context_unregisterForFdEvents, context %u, fd %d, events %u",
               c->contextNum, fd, events);
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_FD_EVENT_UNREG;
  cmd.confirm = 1;
  cmd.arg.fdArg.fd = fd;
  cmd.arg.fdArg.events = events;
  return (mqClient_returnCode_t)_mqClient_sendInterThreadCmd(c, &cmd, sizeof cmd.u.func, false,
                                                             "mqClient_context_unregisterForFdEvents");
}

// Formats into a fixed buffer and cuts what does not fit: with size 4, "abcdef" is stored as "abc"
// plus the terminator. The caller is not told about the cut. A null buffer or a zero size is a
// no-op, as there is no room even for the terminator.
void _mqClient_formatCut(char *buf, size_t size, const char *fmt, ...) {
  if (buf == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // A negative result is a formatting error, after which the contents are not reliable, so the
  // caller gets an empty string.
  if (n < 0) buf[0] = '\0';
}

// Finds the end of the field at cursor and the start of the next one, without copying or changing
// the text. For "a,b" the first call gives the end of "a" and next at "b"; the second gives the
// end of "b" and a null next, which ends the walk.
int _mqClient_getFieldFromList(const char *cursor, const char **fieldEnd_pp, const char **next_pp,
                               char separator) {
  if (cursor == nullptr || fieldEnd_pp == nullptr || next_pp == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, " _mqClient_getFieldFromList:  got null pointers: ('%p', '%p', '%p')",
                 (const void *)cursor, (void *)fieldEnd_pp, (void *)next_pp);
    return -1;
  }
  // An empty list is refused before either output is written.
  if (*cursor == '\0') return -1;
  const char *sep = strchr(cursor, separator);
  if (sep == nullptr) {
    *fieldEnd_pp = cursor + strlen(cursor);
    *next_pp = nullptr;
    return 0;
  }
  *fieldEnd_pp = sep;
  // A separator with nothing after it, as in "a,", is an error, though the end of "a" has been
  // stored by then.
  if (sep[1] == '\0') {
    *next_pp = nullptr;
    return -1;
  }
  *next_pp = sep + 1;
  // A separator right at the cursor means an empty field: in "a,,b" the second call starts at ",b"
  // and returns -1.
  return sep == cursor ? -1 : 0;
}
