// What a consumer flow's callbacks received, for tests: its events with
// their codes and texts, and the payloads of its messages, with waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "impl/mqClientFlow.h"

// Collects what a flow's callbacks report so that the test thread can wait for it and read it
// afterwards. Both callbacks reach the recorder through their user pointer, append under mu and
// notify cv. The events, codes and infos vectors grow together, so one index describes one event.
struct FlowRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> events;
  std::vector<uint32_t> codes;
  std::vector<std::string> infos;
  std::vector<std::string> payloads;

  static void onEvent(mqClient_opaqueFlow, const mqClient_flow_eventInfo_t *e, void *user) {
    auto *r = static_cast<FlowRecorder *>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->events.push_back(e->flowEvent);
    r->codes.push_back(e->responseCode);
    r->infos.emplace_back(e->info_p);
    r->cv.notify_all();
  }
  static int onMsg(mqClient_opaqueFlow, mqClient_opaqueMsg msg, void *user) {
    auto *r = static_cast<FlowRecorder *>(user);
    void *data = nullptr;
    uint32_t size = 0;
    mqClient_msg_getAttachmentPtr(msg, &data, &size);
    std::lock_guard<std::mutex> lock(r->mu);
    r->payloads.emplace_back(static_cast<char *>(data), size);
    r->cv.notify_all();
    return 0;
  }
  int count(int e) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (int x : events) n += x == e;
    return n;
  }
  // The n counts from the recorder's creation, not from this call: an event that came before the
  // wait satisfies it at once, and a test that expects a second up notice after a reconnect has to
  // pass 2.
  bool waitEvent(int e, int n = 1, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      int k = 0;
      for (int x : events) k += x == e;
      return k >= n;
    });
  }
  bool waitMessages(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return payloads.size() >= n; });
  }
  // (code, info) of the first event e.
  std::pair<uint32_t, std::string> of(int e) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == e) return {codes[i], infos[i]};
    // No such event was recorded; the code 4294967295 with this text makes a comparison fail with
    // a readable value.
    return {~0u, "<none>"};
  }
  std::vector<int> eventList() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  size_t received() {
    std::lock_guard<std::mutex> lock(mu);
    return payloads.size();
  }
};
