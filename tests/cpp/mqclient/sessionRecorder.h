// What a session reported, recorded on the context thread and read by the
// test thread: its events (with the info text and the last error the
// callback saw) and the messages it received (with the session handle they
// came on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mqClient.h"
#include "mqClientMsg.h"
#include "mqClientSession.h"

// What a session reported, recorded on the context thread and read by the
// test thread.
struct SessionRecorder {
  struct Msg {
    std::string topic;
    std::string payload;
    mqClient_opaqueSession session = nullptr;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<mqClient_sessionEventInfo_t> events;
  std::vector<std::string> infos;
  std::vector<int> subCodes;  // the last error the callback saw
  std::vector<std::string> received;  // topics
  std::vector<Msg> messages;

  static void onEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *info, void *user) {
    auto *r = static_cast<SessionRecorder *>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(*info);
    r->infos.emplace_back(info->info_p ? info->info_p : "");
    r->subCodes.push_back(mqClient_getLastErrorInfo()->subCode);
    r->cv.notify_all();
  }

  static int onMessage(mqClient_opaqueSession session, mqClient_opaqueMsg msg, void *user) {
    auto *r = static_cast<SessionRecorder *>(user);
    mqClient_destination_t d{};
    mqClient_msg_getDestination(msg, &d, sizeof d);
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(msg, &data, &size);
    std::lock_guard<std::mutex> lock(r->mu);
    r->messages.push_back({d.dest ? d.dest : "", std::string(static_cast<char *>(data), size), session});
    r->cv.notify_all();
    return 0;
  }

  int count(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (auto &x : events) n += x.sessionEvent == e;
    return n;
  }

  // Waits until at least n events e were recorded.
  bool waitEvent(mqClient_sessionEvent_t e, int n = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      int k = 0;
      for (auto &x : events) k += x.sessionEvent == e;
      return k >= n;
    });
  }

  // The messages are read through these, under the lock: the context
  // thread may go on recording while the test reads.
  Msg message(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return messages.at(i);
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> lock(mu);
    return messages.size();
  }
  std::vector<Msg> messagesNow() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }

  bool waitMessages(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages.size() >= n; });
  }

  std::string infoOf(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].sessionEvent == e) return infos[i];
    return "";
  }

  int subCodeOf(mqClient_sessionEvent_t e) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].sessionEvent == e) return subCodes[i];
    return -1;
  }

  std::vector<int> eventCodes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> v;
    for (auto &x : events) v.push_back(x.sessionEvent);
    return v;
  }
};

