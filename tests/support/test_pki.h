// Keys and certificates made for a test at run time with the openssl
// command, in a directory the test owns: a CA, server certificates for
// 127.0.0.1 and localhost, client certificates by common name. Nothing of
// it is committed.
#pragma once

#include <string>

namespace tolvane::testing {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, unencrypted
};

class TestPki {
 public:
  // Makes a CA whose subject is commonName in dir.
  TestPki(std::string dir, const std::string& commonName = "tolvane test ca");

  const std::string& caFile() const { return ca.cert; }
  // A certificate for commonName signed by this CA, good for a server at
  // 127.0.0.1 and localhost and for a client. file: the base name of its
  // two files (FILE.pem, FILE.key).
  CertFiles Issue(const std::string& file, const std::string& commonName) const;
  // A self-signed certificate that no CA vouches for.
  CertFiles SelfSigned(const std::string& file, const std::string& commonName) const;

  // Whether every openssl command succeeded.
  bool ok() const { return ok_; }

 private:
  bool run(const std::string& args) const;
  std::string dir;
  std::string config;
  CertFiles ca;
  mutable bool ok_ = true;  // named apart from its accessor ok()
};

}  // namespace tolvane::testing
