// A certificate authority made at test time with openssl: a CA, server
// certificates signed by it, and a hashed CA directory for CURLOPT_CAPATH.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

struct ServerCert {
    std::string cert_path;  // PEM certificate
    std::string key_path;   // PEM private key
};

class TestCa {
public:
    // Makes a new CA (and its hashed directory) in a temporary directory.
    TestCa();
    // The hashed directory holding only this CA, for CASTREL_CA_PATH.
    const std::string &ca_dir() const { return ca_dir_; }
    const std::string &ca_cert() const { return ca_cert_; }
    // A server certificate signed by this CA for the given DNS names and IP
    // addresses (subjectAltName); days_valid < 0 makes an expired certificate.
    ServerCert issue(const std::string &name, const std::vector<std::string> &dns,
                     const std::vector<std::string> &ips, int days_valid = 30);

private:
    TempDir dir_;
    std::string ca_dir_, ca_cert_, ca_key_;
    int serial_ = 1;
};

// Points the stand-in certificate store at dir for the life of the object
// (sets CASTREL_CA_PATH; restores the old value afterwards). The plug-in reads
// the path when a notifier is created.
class CaPathScope {
public:
    explicit CaPathScope(const std::string &dir);
    ~CaPathScope();

private:
    std::string old_;
    bool had_old_ = false;
};

}  // namespace testsupport
