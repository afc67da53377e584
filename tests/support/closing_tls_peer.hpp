#pragma once
// A loopback HTTPS peer that closes every connection after one reply, as a server that keeps no
// connection open does, and counts the connections whose TLS session was resumed. Its certificate
// (for 127.0.0.1, with a throwaway key) is made when the peer starts and written to a PEM file
// for the client to trust. Connections are served one at a time, in the order they arrive.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velmora::test {

class ClosingTlsPeer {
 public:
  // The certificate goes to `folder`/peer-cert.pem. A peer that does not resume sessions makes a
  // full handshake on every connection, whatever the client offers.
  explicit ClosingTlsPeer(const std::filesystem::path& folder, bool resumes = true);
  ~ClosingTlsPeer();
  ClosingTlsPeer(const ClosingTlsPeer&) = delete;
  ClosingTlsPeer& operator=(const ClosingTlsPeer&) = delete;

  // False when the certificate or the listener could not be made.
  bool ok() const { return port_ != 0; }
  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::filesystem::path& certificate() const { return certificate_; }

  // Connections whose handshake completed, and those of them that resumed an earlier session.
  int connections() const { return connections_; }
  int resumed() const { return resumed_; }
  // The group the last connection agreed its key on ("X25519", "secp384r1"); empty before one.
  std::string last_key_exchange() const;

 private:
  struct Tls;
  void serve(int client);

  std::unique_ptr<Tls> tls_;
  std::filesystem::path certificate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> last_group_{0};  // an OpenSSL NID
  std::thread thread_;
};

}  // namespace velmora::test
