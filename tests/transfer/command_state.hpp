#pragma once

#include <chrono>
#include <memory>

#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "transfer/registry.hpp"

namespace tessaro::test {

// The application state the transfer commands take: the shared HTTP client (as the program makes it) and a
// transfer registry.
struct CommandState {
  AppState state;
  CommandState() {
    using namespace std::chrono_literals;
    state.http_client = net::HttpClient::create({.connect_timeout = 15s}).release_value();
    state.transfers = std::make_shared<transfer::TransferRegistry>();
  }
};

}  // namespace tessaro::test
