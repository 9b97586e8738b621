#pragma once
// A server on an ephemeral port, serving in the background for the length of a test.

#include <cstdint>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace cobaltine::testing {

class RunningServer {
 public:
  explicit RunningServer(http::RequestRouter router) : server_(std::move(router)) {
    auto listening = server_.listen(0);
    EXPECT_TRUE(listening.ok());
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return server_.port(); }

 private:
  http::Server server_;
  std::thread thread_;
};

}  // namespace cobaltine::testing
