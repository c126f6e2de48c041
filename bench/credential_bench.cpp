// The membership-credential check that every request from another device
// goes through, in full, beside the bare ES256 signature check of the same
// token (its floor: the rest is reading the token and its claims).
//
// Prints, after Google Benchmark's own table:
//   credential verifications: V per s (baseline B per s, ratio R)

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "bench/collect_runs.hpp"
#include "core/control/credential.hpp"
#include "tests/support/base64url.hpp"

using namespace strell_core;
using strell_test_support::b64url;

namespace {

// One token in the forms the two benchmarks need. The full check takes the key set and the whole
// token; the bare check takes the signed text and the 64 raw signature bytes, already split and
// decoded, so the difference between them is the reading of the token.
struct Signed {
    credential::VerificationKeySet set;
    std::string token;
    std::string signed_text;
    std::string signature;  // r‖s
};

// Makes a new key pair and signs one token with it on the first call; later calls return the same
// object. Both benchmarks fetch it before their loops, so none of this is timed.
const Signed& fixture() {
    static const Signed s = [] {
        Signed out;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* data = nullptr;
        // data points into memory owned by the BIO and has no terminator, so the text is copied by
        // length while the BIO is alive.
        const long len = BIO_get_mem_data(bio.get(), &data);
        const std::string pem(data, static_cast<std::size_t>(len));
        // These values reappear in the token below: org-1 as owner, control as iss, peers as aud,
        // and k1 and ES256 in the header.
        out.set = credential::load_verification_keys("org-1", "control", "peers", {{"k1", "ES256", pem}});

        // The expiry is set 86400 s, one day, after the start, so the token stays valid throughout
        // the run.
        const std::string claims = R"({"sub":"d2","iss":"control","aud":"peers","exp":)" +
                                   std::to_string(std::time(nullptr) + 86400) +
                                   R"(,"iat":1700000000,"jti":"j1","owner":"org-1"})";
        // The signature covers the two base64url parts and the dot between them, not the JSON
        // behind them.
        out.signed_text = b64url(R"({"alg":"ES256","typ":"vexel-device-membership+jwt","kid":"k1"})") + "." +
                          b64url(claims);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t der_len = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        // With no output buffer this call only reports the largest possible size. The second call
        // writes the signature and lowers der_len to its real length, which varies with the values
        // of r and s.
        EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(out.signed_text.data()),
                       out.signed_text.size());
        std::string der(der_len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                       reinterpret_cast<const unsigned char*>(out.signed_text.data()), out.signed_text.size());
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        // OpenSSL signs in DER, while an ES256 token carries r and s as plain fixed-width numbers,
        // so the two are taken out here. d2i_ECDSA_SIG moves the pointer it is given, hence the
        // separate p.
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)),
                                                                 &ECDSA_SIG_free);
        unsigned char raw[64];
        // Each number is padded with leading zeros to 32 bytes. An r that needs only 31 would
        // otherwise shift s out of its place.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
        out.signature.assign(reinterpret_cast<const char*>(raw), 64);
        out.token = out.signed_text + "." + b64url(out.signature);
        return out;
    }();
    return s;
}

void verify_credential(benchmark::State& state) {
    const Signed& s = fixture();
    // Checked once before timing, because a rejected token could return early and make the check
    // look faster than it is.
    if (!credential::verify_membership_credential(s.set, s.token)) state.SkipWithError("the token does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(credential::verify_membership_credential(s.set, s.token));
}

void signature_only(benchmark::State& state) {
    const Signed& s = fixture();
    // The set holds just the key k1, so the first entry is the one that signed.
    const credential::DecodingKey& key = s.set.keys.begin()->second;
    for (auto _ : state) benchmark::DoNotOptimize(key.verify_es256(s.signed_text, s.signature));
}

BENCHMARK(verify_credential)->Name("credential/verify");
BENCHMARK(signature_only)->Name("credential/signature_only");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    // Iterations over accumulated seconds: 50,000 in 2 s are 25,000 per s. As these are rates, a
    // ratio below 1 means the full check is slower than the bare one.
    const auto per_second = [&](const std::string& name) {
        const auto& r = collect.runs.at(name);
        return static_cast<double>(r.iterations) / r.real_accumulated_time;
    };
    // Either run may be filtered out on the command line, and per_second throws for a name that is
    // not there.
    if (collect.runs.count("credential/verify") && collect.runs.count("credential/signature_only")) {
        const double v = per_second("credential/verify"), b = per_second("credential/signature_only");
        std::printf("credential verifications: %.0f per s (baseline %.0f per s, ratio %.2f)\n", v, b, v / b);
    }
    benchmark::Shutdown();
    return 0;
}
