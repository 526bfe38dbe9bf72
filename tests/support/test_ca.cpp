#include "test_ca.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

namespace {

bool openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = run_command(argv, &out);
    if (rc != 0) {
        std::string cmd;
        for (const auto &a : argv)
            cmd += a + " ";
        ADD_FAILURE() << "openssl failed (" << rc << "): " << cmd << "\n" << out;
        return false;
    }
    return true;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// An openssl date (YYYYMMDDHHMMSSZ) days from now.
std::string asn1_date(long days) {
    const std::time_t t = std::time(nullptr) + days * 86400L;
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

}  // namespace

TestCa::TestCa() {
    const std::string d = dir_.path();
    ca_dir_ = d + "/hashed";
    ca_cert_ = d + "/ca.pem";
    ca_key_ = d + "/ca.key";
    mkdir(ca_dir_.c_str(), 0755);
    mkdir((d + "/issued").c_str(), 0755);
    write_file(d + "/index.txt", "");
    write_file(d + "/ca.cnf",
               "[ ca ]\n"
               "default_ca = test_ca\n"
               "[ test_ca ]\n"
               "dir = " +
                   d +
                   "\n"
                   "database = $dir/index.txt\n"
                   "new_certs_dir = $dir/issued\n"
                   "serial = $dir/serial\n"
                   "default_md = sha256\n"
                   "policy = any_name\n"
                   "unique_subject = no\n"
                   "copy_extensions = none\n"
                   "email_in_dn = no\n"
                   "[ any_name ]\n"
                   "commonName = supplied\n");
    if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", ca_key_, "-out", ca_cert_, "-days", "3650", "-subj", "/CN=Notify Test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"}))
        return;
    std::string hash;
    if (run_command({"openssl", "x509", "-hash", "-noout", "-in", ca_cert_}, &hash) != 0) {
        ADD_FAILURE() << "openssl x509 -hash failed: " << hash;
        return;
    }
    write_file(ca_dir_ + "/" + trim(hash) + ".0", read_file(ca_cert_));
}

ServerCert TestCa::issue(const std::string &name, const std::vector<std::string> &dns,
                         const std::vector<std::string> &ips, int days_valid) {
    const std::string d = dir_.path();
    const std::string base = d + "/server" + std::to_string(serial_);
    ServerCert cert {base + ".pem", base + ".key"};
    std::string san;
    for (const auto &n : dns)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto &ip : ips)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    std::string ext =
        "basicConstraints = CA:FALSE\n"
        "keyUsage = critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage = serverAuth\n";
    if (!san.empty())
        ext += "subjectAltName = " + san + "\n";
    write_file(base + ".ext", ext);
    char serial[32];
    std::snprintf(serial, sizeof serial, "%04X\n", serial_);
    write_file(d + "/serial", serial);
    ++serial_;
    if (!openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", cert.key_path, "-out", base + ".csr", "-subj", "/CN=" + name}))
        return cert;
    // Expired certificates get a validity window that ended before today.
    const std::string start = days_valid < 0 ? asn1_date(days_valid * 2L) : asn1_date(-1);
    const std::string end = asn1_date(days_valid);
    openssl({"ca", "-batch", "-notext", "-config", d + "/ca.cnf", "-cert", ca_cert_, "-keyfile", ca_key_,
             "-in", base + ".csr", "-out", cert.cert_path, "-startdate", start, "-enddate", end, "-extfile",
             base + ".ext"});
    return cert;
}

CaPathScope::CaPathScope(const std::string &dir) {
    const char *old = std::getenv("CASTREL_CA_PATH");
    if (old != nullptr) {
        had_old_ = true;
        old_ = old;
    }
    setenv("CASTREL_CA_PATH", dir.c_str(), 1);
}

CaPathScope::~CaPathScope() {
    if (had_old_) {
        setenv("CASTREL_CA_PATH", old_.c_str(), 1);
    } else {
        unsetenv("CASTREL_CA_PATH");
    }
}

}  // namespace testsupport
