#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <korvelith_core/http_client.hpp>
#include <korvelith_core/runtime.hpp>
#include <korvelith_testing/command.hpp>
#include <korvelith_testing/testing.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvelithd/tls.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = korvelith_core::rt;
namespace tls = korvelithd::tls;
using korvelith_testing::eventually;
using korvelith_testing::read_file;
using korvelith_testing::TempDir;
using korvelith_testing::write_file;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

struct FileStamp {
  ino_t inode;
  timespec mtime;
  mode_t mode;
};
FileStamp stamp(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}

tls::Identity fresh_identity() {
  auto id = tls::Identity::generate();
  EXPECT_TRUE(id) << id.error();
  return *id;
}

// ---- Identity ---------------------------------------------------------------------------

TEST(TlsIdentity, LoadOrCreateKeepsThePairAndReplacesAnUnusableOne) {
  TempDir dir;
  const auto folder = dir / "private";
  auto first = tls::Identity::load_or_create(folder, "serve-tls");
  ASSERT_TRUE(first) << first.error();
  const auto crt = folder / "serve-tls.crt", key = folder / "serve-tls.key";
  EXPECT_EQ(read_file(crt), first->certificate);
  EXPECT_EQ(read_file(key), first->private_key);
  EXPECT_EQ(stamp(crt).mode, 0600u);
  EXPECT_EQ(stamp(key).mode, 0600u);
  EXPECT_EQ(stamp(folder).mode, 0700u);
  EXPECT_FALSE(std::filesystem::exists(folder / "serve-tls.tmp"));

  auto before = stamp(crt);
  auto second = tls::Identity::load_or_create(folder, "serve-tls");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->certificate, first->certificate);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(second->pin, first->pin);
  auto after = stamp(crt);
  EXPECT_EQ(after.inode, before.inode);  // nothing written
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);

  struct Spoil {
    std::string name;
    std::function<void()> apply;
  };
  const tls::Identity other = fresh_identity();
  const std::vector<Spoil> spoils = {
      {"key removed", [&] { std::filesystem::remove(key); }},
      {"certificate truncated",
       [&] { std::filesystem::resize_file(crt, std::filesystem::file_size(crt) / 2); }},
      {"key of another certificate", [&] { write_file(key, other.private_key); }},
      {"a folder where the key goes",
       [&] {
         std::filesystem::remove(key);
         std::filesystem::create_directories(key / "x");
       }},
  };
  std::string last_pin = first->pin;
  for (const auto& spoil : spoils) {
    spoil.apply();
    if (std::filesystem::is_directory(key)) {
      // Unreadable and unwritable: the new identity cannot be saved, which is reported.
      auto failed = tls::Identity::load_or_create(folder, "serve-tls");
      ASSERT_FALSE(failed) << spoil.name;
      EXPECT_THAT(failed.error(), HasSubstr(key.string() + ": ")) << spoil.name;
      continue;
    }
    auto next = tls::Identity::load_or_create(folder, "serve-tls");
    ASSERT_TRUE(next) << spoil.name << ": " << next.error();
    EXPECT_NE(next->pin, last_pin) << spoil.name;
    EXPECT_EQ(read_file(crt), next->certificate) << spoil.name;
    EXPECT_EQ(read_file(key), next->private_key) << spoil.name;
    EXPECT_EQ(stamp(crt).mode, 0600u);
    EXPECT_EQ(stamp(key).mode, 0600u);
    last_pin = next->pin;
  }
}

TEST(TlsIdentity, FolderThatCannotBeMadeIsReported) {
  TempDir dir;
  write_file(dir / "taken", "a file");
  auto id = tls::Identity::load_or_create(dir / "taken" / "private", "serve-tls");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error(), ::testing::StartsWith((dir / "taken" / "private").string() + ": "));
}

TEST(TlsIdentity, GeneratedCertificateHasTheFixedProperties) {
  tls::Identity id = fresh_identity();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(id.certificate.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.certificate.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA384);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char curve[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "secp384r1");
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed

  auto time_text = [](const ASN1_TIME* t) { return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)); };
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert)), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(time_text(X509_get0_notAfter(cert)), "40960101000000Z");

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS)
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)), ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  EXPECT_THAT(dns, ::testing::ElementsAre("localhost", std::string(tls::kLocalName)));
  X509_free(cert);

  // The key file is PKCS#8, not the bare EC form.
  const unsigned char* k = reinterpret_cast<const unsigned char*>(id.private_key.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id.private_key.size()));
  EXPECT_NE(p8, nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EXPECT_EQ(id.pin, tls::pin_of(id.certificate));
}

TEST(TlsIdentity, PinIsUrlSafeBase64OfTheWholeCertificate) {
  EXPECT_EQ(tls::pin_of(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");  // SHA-256 of nothing
  for (const std::string& input : {std::string(), std::string("\xff\xfe", 2), std::string(5000, 'x')}) {
    std::string pin = tls::pin_of(input);
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

TEST(TlsIdentity, KeyOfAnotherCertificateIsRefused) {
  tls::Identity a = fresh_identity(), b = fresh_identity();
  auto mixed = tls::Identity::from_der(a.certificate, b.private_key);
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error(), ::testing::StartsWith("tls key: "));
  auto garbage = tls::Identity::from_der(a.certificate, "not a key");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error(), ::testing::StartsWith("tls key: "));
}

TEST(TlsIdentity, WritePrivateReportsEachStep) {
  TempDir dir;
  ASSERT_TRUE(tls::write_private(dir / "x.key", "secret"));
  EXPECT_EQ(stamp(dir / "x.key").mode, 0600u);
  // A stale temporary file, even one that links elsewhere, is replaced, not written through.
  write_file(dir / "elsewhere", "keep");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "x.tmp");
  ASSERT_TRUE(tls::write_private(dir / "x.key", "secret 2"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  EXPECT_EQ(read_file(dir / "x.key"), "secret 2");

  std::filesystem::create_directories(dir / "y.key" / "inside");
  auto rename = tls::write_private(dir / "y.key", "z");
  ASSERT_FALSE(rename);
  EXPECT_THAT(rename.error(), ::testing::StartsWith((dir / "y.key").string() + ": "));
  std::filesystem::create_directories(dir / "z.tmp" / "inside");
  auto create = tls::write_private(dir / "z.key", "z");
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error(), ::testing::StartsWith((dir / "z.tmp").string() + ": "));
}

// ---- Listener ---------------------------------------------------------------------------

// Connections waiting in the kernel's accept queue of the listener on `port`.
int accept_backlog(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state == "0A" && local.ends_with(want)) return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// A TCP client that never speaks.
struct Silent {
  int fd = -1;
  explicit Silent(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Silent() {
    if (fd >= 0) ::close(fd);
  }
  // True once the server has closed the connection (read gives end of file).
  bool closed_by_server() {
    char c;
    return ::read(fd, &c, 1) == 0;
  }
};

struct Served {
  std::unique_ptr<tls::TlsListener> listener;
  int port = 0;
};

Served listen(const tls::Identity& id, std::vector<std::string> alpn, tls::ListenerLimits limits = {}) {
  auto config = id.server_config(alpn);
  EXPECT_TRUE(config) << config.error();
  tcp::acceptor acceptor(rt::io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto listener = tls::TlsListener::start(std::move(acceptor), *config, limits);
  EXPECT_TRUE(listener);
  Served s;
  s.port = listener->local_addr().port();
  s.listener = std::make_unique<tls::TlsListener>(std::move(*listener));
  return s;
}

korvelith_testing::CommandRun s_client(int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"120", "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return korvelith_testing::run_program("timeout", args);
}

TEST(TlsListener, NegotiatesAlpnAndHandsOverTheStream) {
  tls::Identity id = fresh_identity();
  Served s = listen(id, {"h2", "http/1.1"});
  auto h2 = s_client(s.port, {"-alpn", "h2,http/1.1"});
  EXPECT_EQ(h2.status, 0) << h2.err;
  EXPECT_THAT(h2.out, HasSubstr("ALPN protocol: h2"));
  auto plain = s_client(s.port, {"-alpn", "http/1.1"});
  EXPECT_THAT(plain.out, HasSubstr("ALPN protocol: http/1.1"));
  auto none = s_client(s.port);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("No ALPN negotiated"));
  EXPECT_THAT(none.out, HasSubstr("TLSv1.3"));
  auto tls12 = s_client(s.port, {"-tls1_2"});
  EXPECT_THAT(tls12.out, HasSubstr("TLSv1.2"));
  EXPECT_THAT(s_client(s.port, {"-tls1_1"}).out, ::testing::Not(HasSubstr("BEGIN CERTIFICATE")));

  // The completed handshakes wait in the queue for accept().
  auto first = rt::block_on(s.listener->accept());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->peer.address().is_loopback());

  // The daemon's own list: HTTP/1.1 only, even when the client prefers h2.
  Served daemon = listen(id, {"http/1.1"});
  EXPECT_THAT(s_client(daemon.port, {"-alpn", "h2,http/1.1"}).out, HasSubstr("ALPN protocol: http/1.1"));
}

TEST(TlsListener, SilentClientIsClosedAtTheLimitAndItsPermitReturns) {
  tls::Identity id = fresh_identity();
  tls::ListenerLimits limits;
  limits.handshake_limit = std::chrono::milliseconds(300);
  limits.pending = 1;
  Served s = listen(id, {"http/1.1"}, limits);
  Silent silent(s.port);
  EXPECT_TRUE(silent.closed_by_server());
  // The only permit is free again: a real handshake goes through.
  auto after = s_client(s.port);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("TLSv1.3"));
}

// Silent handshakes hold their permits until the limit; a new client is more likely the
// owner than the connection silent longest, so that one goes to let it in. The same holds
// within one address's share (every local user is 127.0.0.1).
TEST(TlsListener, AFullListenerClosesItsOldestHandshakeForANewClient) {
  tls::Identity id = fresh_identity();
  for (bool per_peer : {false, true}) {
    tls::ListenerLimits limits;  // the defaults: 64 pending, 16 of one address
    limits.handshake_limit = std::chrono::minutes(5);
    if (!per_peer) limits.pending_per_peer = limits.pending;  // all from one address here
    const std::size_t full = per_peer ? limits.pending_per_peer : limits.pending;
    Served s = listen(id, {"http/1.1"}, limits);
    std::vector<std::unique_ptr<Silent>> silent;
    for (std::size_t i = 0; i < full; ++i) silent.push_back(std::make_unique<Silent>(s.port));
    ASSERT_TRUE(eventually([&] { return accept_backlog(s.port) == 0; })) << "not all accepted";
    auto late = s_client(s.port);
    EXPECT_EQ(late.status, 0) << per_peer << late.err;
    EXPECT_THAT(late.out, HasSubstr("TLSv1.3"));
    EXPECT_TRUE(silent.front()->closed_by_server()) << per_peer;
  }
}

TEST(TlsListener, DestroyingItClosesTheSocket) {
  tls::Identity id = fresh_identity();
  Served s = listen(id, {"http/1.1"});
  s.listener.reset();
  EXPECT_TRUE(eventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
  }));
}

// ---- Pinned clients ----------------------------------------------------------------------

// Answers every request on the listener with 200 "pinned ok" until the listener closes.
rt::Task<void> answer_all(tls::TlsListener& listener) {
  while (auto conn = co_await listener.accept()) {
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(conn->stream, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\npinned ok";
    co_await asio::async_write(conn->stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_await conn->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(PinnedClient, HttpFetchTrustsTheCertificatePinAlone) {
  tls::Identity id = fresh_identity();
  Served s = listen(id, {"http/1.1"});
  rt::spawn("answer", answer_all(*s.listener));
  // The certificate names localhost and the .local name, not 127.0.0.1: the name is wrong.
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/healthz";

  auto fetch = [&](std::optional<std::string> pin) {
    korvelith_core::http::Options options;
    options.certificate_pin = std::move(pin);
    options.use_proxy = false;
    return rt::block_on(korvelith_core::http::fetch(korvelith_core::http::Request(url), options));
  };
  auto ok = fetch(id.pin);
  ASSERT_TRUE(ok) << ok.error().message << " / " << ok.error().detail;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "pinned ok");

  std::string flipped = id.pin;
  for (char& c : flipped)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      break;
    }
  for (const auto& wrong : {fresh_identity().pin, flipped}) {
    auto refused = fetch(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, korvelith_core::http::Error::Kind::Tls) << refused.error().detail;
  }
  EXPECT_FALSE(fetch(std::nullopt));  // without a pin the self-signed certificate fails as usual
}

TEST(PinnedClient, AsioClientConfigChecksThePin) {
  tls::Identity id = fresh_identity();
  Served s = listen(id, {"h2", "http/1.1"});
  auto handshake = [&](const std::string& pin) -> boost::system::error_code {
    auto config = tls::pinned_client_config(pin);
    return rt::block_on([&]() -> rt::Task<boost::system::error_code> {
      asio::ssl::stream<tcp::socket> stream(rt::io(), *config);
      auto [cec] = co_await stream.lowest_layer().async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(s.port)), asio::as_tuple(asio::use_awaitable));
      if (cec) co_return cec;
      SSL_set_tlsext_host_name(stream.native_handle(), "wrong.example");
      SSL_set1_host(stream.native_handle(), "wrong.example");
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      co_return hec;
    }());
  };
  EXPECT_FALSE(handshake(id.pin)) << "matching pin";
  EXPECT_TRUE(handshake(fresh_identity().pin)) << "another pin";
  EXPECT_TRUE(handshake(std::string(43, 'A'))) << "a made-up pin";
}

}  // namespace
