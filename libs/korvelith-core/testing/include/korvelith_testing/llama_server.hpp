#pragma once

// The real llama-server on the tiny random-weight model, for tests of the plumbing around
// it: its words are noise, but its HTTP, streaming and usage reports are real.

#include "korvelith_testing/testing.hpp"

#include <sys/types.h>

#include <string>

namespace korvelith_testing {

class TinyLlamaServer {
 public:
  enum class Mode {
    Chat,        // chat completions in a context of 512 tokens
    Embeddings,  // /v1/embeddings with mean pooling, room for a 1500-byte input
  };

  // Starts the server and waits (generously, for a loaded machine) until it is healthy.
  // The free port can be taken by a parallel test before the server binds it, so a server
  // that exits before turning healthy is started again on another port.
  explicit TinyLlamaServer(Mode mode = Mode::Chat);
  // Kills the server; it also dies with the test process should that go first.
  ~TinyLlamaServer();
  TinyLlamaServer(const TinyLlamaServer&) = delete;
  TinyLlamaServer& operator=(const TinyLlamaServer&) = delete;

  // False when the set-up has not built the server, or it never turned healthy.
  bool healthy() const { return healthy_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  void start();
  void stop();

  Mode mode_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool healthy_ = false;
};

}  // namespace korvelith_testing
