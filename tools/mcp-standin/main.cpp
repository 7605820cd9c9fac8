// mcp-standin: a tool server driven by a script, logging every line it receives.
//
//   mcp-standin --script script.json --log frames.log
//
// The script is a JSON object. Each method the client sends maps to a list of steps run
// in order when that message arrives: "initialize" and "tools/list" by name, tool calls
// by tool name under "calls". Without a script entry, `initialize` gets a plain answer,
// `tools/list` lists "tools" (default none) and a call answers its arguments as text.
// "stderr" lines are written to standard error at start.
//
// Steps (one object each):
//   {"send": {...}}       writes {"jsonrpc":"2.0","id":<request id>, ...members}; the
//                         strings "$id", "$id-string", "$id-plus", "$id-float" and
//                         "$id-negative" anywhere in it become the request's id as a
//                         number, "3", "+3", 3.0 and -3
//   {"line": "text"}      writes the text and a line feed
//   {"hex": "ff fe 0a"}   writes raw bytes
//   {"big_line": N}       writes N bytes "x" and a line feed (not JSON)
//   {"big_stderr": N, "times": M}
//                         writes M lines (default 1) of N bytes "e" to standard error
//   {"pings": N}          sends N requests "ping" of its own (ids 1000000 on)
//   {"big_text": N}       answers with one text block of N bytes "x"
//   {"read": N}           reads and logs N more lines before going on
//   {"sleep_ms": N}
//   {"exit": N}           exits with status N
//   {"stop_reading": true} never reads again (sleeps until killed)

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::ofstream log_file;

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (log_file.is_open()) log_file << line << std::endl;
  return true;
}

void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
}

void write_out(const std::string& bytes) { write_all(1, bytes); }

json substitute(const json& v, const json& id) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto n = id.is_number_unsigned() ? id.get<uint64_t>() : 0;
    if (s == "$id") return id;
    if (s == "$id-string") return std::to_string(n);
    if (s == "$id-plus") return "+" + std::to_string(n);
    if (s == "$id-float") return static_cast<double>(n);
    if (s == "$id-negative") return -static_cast<int64_t>(n);
    return v;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = substitute(it.value(), id);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(substitute(e, id));
    return out;
  }
  return v;
}

void send(const json& members, const json& id) {
  json msg{{"jsonrpc", "2.0"}, {"id", id}};
  for (auto it = members.begin(); it != members.end(); ++it) msg[it.key()] = substitute(it.value(), id);
  write_out(msg.dump() + "\n");
}

void run(const json& steps, const json& id) {
  for (const auto& step : steps) {
    if (step.contains("send")) {
      send(step["send"], id);
    } else if (step.contains("line")) {
      write_out(step["line"].get<std::string>() + "\n");
    } else if (step.contains("hex")) {
      std::istringstream in(step["hex"].get<std::string>());
      std::string bytes;
      unsigned b;
      while (in >> std::hex >> b) bytes.push_back(static_cast<char>(b));
      write_out(bytes);
    } else if (step.contains("big_line")) {
      write_out(std::string(step["big_line"].get<size_t>(), 'x') + "\n");
    } else if (step.contains("big_stderr")) {
      const std::string line = std::string(step["big_stderr"].get<size_t>(), 'e') + "\n";
      for (int i = 0; i < step.value("times", 1); ++i) write_all(2, line);
    } else if (step.contains("pings")) {
      std::string out;
      for (int i = 0; i < step["pings"].get<int>(); ++i)
        out += json{{"jsonrpc", "2.0"}, {"id", 1000000 + i}, {"method", "ping"}}.dump() + "\n";
      write_out(out);
    } else if (step.contains("big_text")) {
      json block{{"type", "text"}, {"text", std::string(step["big_text"].get<size_t>(), 'x')}};
      send(json{{"result", {{"content", json::array({block})}}}}, id);
    } else if (step.contains("read")) {
      std::string line;
      for (int i = 0; i < step["read"].get<int>(); ++i)
        if (!read_line(line)) std::exit(0);
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      std::exit(step["exit"].get<int>());
    } else if (step.contains("stop_reading")) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  json script = json::object();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") {
      std::ifstream in(argv[i + 1]);
      script = json::parse(in);
    } else if (flag == "--log") {
      log_file.open(argv[i + 1], std::ios::app);
    }
  }
  for (const auto& line : script.value("stderr", json::array())) std::cerr << line.get<std::string>() << std::endl;

  std::string line;
  while (read_line(line)) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method")) continue;
    const std::string method = msg["method"].get<std::string>();
    const json id = msg.value("id", json());
    if (id.is_null()) continue;  // a notification
    if (method == "initialize") {
      json plain = json::array({json{{"send", {{"result",
                                                {{"protocolVersion", "2024-11-05"},
                                                 {"capabilities", {{"tools", json::object()}}},
                                                 {"serverInfo", {{"name", "mcp-standin"}, {"version", "1"}}}}}}}}});
      run(script.value("initialize", plain), id);
    } else if (method == "tools/list") {
      json plain = json::array({json{{"send", {{"result", {{"tools", script.value("tools", json::array())}}}}}}});
      run(script.value("tools/list", plain), id);
    } else if (method == "tools/call") {
      const json params = msg.value("params", json::object());
      const std::string name = params.value("name", "");
      const json calls = script.value("calls", json::object());
      if (calls.contains(name)) {
        run(calls[name], id);
      } else {
        json block{{"type", "text"}, {"text", params.value("arguments", json::object()).dump()}};
        send(json{{"result", {{"content", json::array({block})}}}}, id);
      }
    } else {
      send(json{{"error", {{"code", -32601}, {"message", "Method not found"}}}}, id);
    }
  }
  return 0;
}
