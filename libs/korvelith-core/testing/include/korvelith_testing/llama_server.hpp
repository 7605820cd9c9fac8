#pragma once

// The real llama-server on the tiny random-weight model, for tests of the plumbing around
// it: its words are noise, but its HTTP, streaming and usage reports are real.

#include "korvelith_testing/testing.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvelith_testing {

class TinyLlamaServer {
 public:
  struct Options {
    // The set-up's build unless given.
    std::filesystem::path executable;
    std::uint32_t context = 512;
    // Further llama-server arguments ("-n", "24", ...).
    std::vector<std::string> extra;
  };

  // Starts the server and waits (generously, for a loaded machine) until it is healthy.
  // The free port can be taken by a parallel test before the server binds it, so a server
  // that exits before turning healthy is started again on another port.
  TinyLlamaServer() : TinyLlamaServer(Options{}) {}
  explicit TinyLlamaServer(Options options);
  // The embedding mode: /v1/embeddings with mean pooling (the tiny model names no pooling
  // type, and without one the server refuses OpenAI-style embeddings), and room for a
  // 1500-character input, about as many tokens, in one batch (the model itself claims 512).
  static Options embeddings();
  // Kills the server; it also dies with the test process should that go first.
  ~TinyLlamaServer();
  TinyLlamaServer(const TinyLlamaServer&) = delete;
  TinyLlamaServer& operator=(const TinyLlamaServer&) = delete;

  // False when the set-up has not built the server, or it never turned healthy.
  bool healthy() const { return healthy_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint32_t context() const { return options_.context; }
  std::string log() const;

 private:
  void start();
  void stop();

  Options options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool healthy_ = false;
};

}  // namespace korvelith_testing
