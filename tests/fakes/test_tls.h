// A throw-away certificate authority and a server certificate it signed, made
// with the openssl tool, for loopback HTTPS fakes: clients trust `ca` in place
// of the system's store. The certificate names the given hosts and 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../desktop/platform/tests/temp_dir.h"
#include "platform/atomic_file.h"
#include "platform/process.h"

namespace ossler_test {

// Returns what the program printed. No result, an end other than a normal exit, or a nonzero code
// throws, so a failed openssl step stops the Certificates constructor before the next step needs
// its output.
inline std::string run_ok(const std::string & program, std::vector<std::string> args) {
    auto r = platform::run_captured({program, std::move(args), {}, {}}, std::chrono::seconds(60));
    if (!r || !r->exited || r->code != 0)
        throw std::runtime_error(program + " failed: " + (r ? r->err : r.error()));
    return r->out;
}

// Holds only paths into the given folder, which must exist as long as the files are used.
struct Certificates {
    std::filesystem::path ca, cert, key;

    explicit Certificates(const TempDir & dir, const std::vector<std::string> & hosts = {"updates.test", "cdn.updates.test"})
        : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
        const auto ca_key = dir / "ca.key";
        const auto csr = dir / "server.csr";
        const auto ext = dir / "server.ext";
        std::string names = "subjectAltName=";
        for (const auto & h : hosts) names += "DNS:" + h + ",";
        names += "IP:127.0.0.1\n";
        platform::write_file_atomic(ext, names);
        const std::string cn = "/CN=" + (hosts.empty() ? std::string("127.0.0.1") : hosts.front());
        // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
        run_ok("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           ca_key.string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=Ossler Test CA"});
        run_ok("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                           "-out", csr.string(), "-subj", cn});
        // Must come last: it needs the authority's certificate and key and the request. The names
        // come in through -extfile, as the request carries only the subject.
        run_ok("openssl", {"x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
                           "-out", cert.string(), "-days", "2", "-extfile", ext.string()});
    }
};

}  // namespace ossler_test
