#include "tests/support/test_pki.h"

#include <cstdlib>
#include <fstream>

namespace tolvane::testing {

namespace {

constexpr const char* configText = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
extendedKeyUsage = serverAuth,clientAuth
)";

// Single quotes for the shell; the names the tests use hold none.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

TestPki::TestPki(std::string d, const std::string& commonName) : dir(std::move(d)) {
  config = dir + "/openssl.cnf";
  std::ofstream(config) << configText;
  ca = {dir + "/ca.pem", dir + "/ca.key"};
  ok_ = run("-x509 -days 2 -extensions ca -keyout " + quoted(ca.key) + " -out " + quoted(ca.cert) + " -subj " +
            quoted("/CN=" + commonName));
}

bool TestPki::run(const std::string& args) const {
  const std::string command = "openssl req -config " + quoted(config) +
                              " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes " + args +
                              " >/dev/null 2>&1";
  const bool done = std::system(command.c_str()) == 0;
  if (!done) ok_ = false;
  return done;
}

CertFiles TestPki::Issue(const std::string& file, const std::string& commonName) const {
  CertFiles out{dir + "/" + file + ".pem", dir + "/" + file + ".key"};
  run("-x509 -days 2 -extensions leaf -CA " + quoted(ca.cert) + " -CAkey " + quoted(ca.key) + " -keyout " +
      quoted(out.key) + " -out " + quoted(out.cert) + " -subj " + quoted("/CN=" + commonName));
  return out;
}

CertFiles TestPki::SelfSigned(const std::string& file, const std::string& commonName) const {
  CertFiles out{dir + "/" + file + ".pem", dir + "/" + file + ".key"};
  run("-x509 -days 2 -extensions leaf -keyout " + quoted(out.key) + " -out " + quoted(out.cert) + " -subj " +
      quoted("/CN=" + commonName));
  return out;
}

}  // namespace tolvane::testing
