// The project's SHA-256, HMAC-SHA256 and topic matching against independent
// implementations: OpenSSL's and libmosquitto's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <random>
#include <string>
#include <vector>

#include "mparse/auth.h"
#include "mparse/urc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::mt19937& rng, std::size_t n)
{
    Bytes b(n);
    std::generate(b.begin(), b.end(), [&rng] { return static_cast<std::uint8_t>(rng()); });
    return b;
}

// Messages of every length 0..300 (each a block boundary's neighbour at some
// point) under random keys of 0..131 bytes, so short, block-sized and hashed
// keys all occur.
TEST(OracleOpenSsl, Sha256AndHmacOnEveryLengthTo300)
{
    std::mt19937 rng(4231);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible inputs
    for (std::size_t len = 0; len <= 300; ++len) {
        const Bytes msg = random_bytes(rng, len);
        const Bytes key = random_bytes(rng, rng() % 132);
        std::uint8_t ours[AUTH_SHA256_SIZE];
        std::uint8_t theirs[EVP_MAX_MD_SIZE];
        unsigned theirs_len = 0;
        auth_hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), ours);
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), theirs,
             &theirs_len);
        ASSERT_EQ(theirs_len, AUTH_SHA256_SIZE);
        ASSERT_EQ(std::memcmp(ours, theirs, AUTH_SHA256_SIZE), 0)
            << "HMAC, message " << len << ", key " << key.size();
        auth_sha256_t c;
        auth_sha256_init(&c);
        // In two pieces split at a random point: the block buffer's edges.
        const std::size_t cut = len == 0 ? 0 : rng() % (len + 1);
        auth_sha256_update(&c, msg.data(), cut);
        auth_sha256_update(&c, msg.data() + cut, len - cut);
        auth_sha256_final(&c, ours);
        EVP_Digest(msg.data(), msg.size(), theirs, &theirs_len, EVP_sha256(), nullptr);
        ASSERT_EQ(std::memcmp(ours, theirs, AUTH_SHA256_SIZE), 0) << "SHA-256, message " << len;
    }
}

// OpenSSL's HKDF over random salts, keys and infos of every size a fleet
// uses and beyond, and output lengths across block edges.
TEST(OracleOpenSsl, HkdfSha256)
{
    std::mt19937 rng(5869);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible inputs
    for (int i = 0; i < 300; ++i) {
        const Bytes salt = random_bytes(rng, rng() % 100);
        const Bytes ikm = random_bytes(rng, 1 + rng() % 80);
        const Bytes info = random_bytes(rng, rng() % 90);
        const std::size_t n = 1 + rng() % 200;
        Bytes ours(n);
        ASSERT_EQ(auth_hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                   info.size(), ours.data(), n),
                  0);
        Bytes theirs(n);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        ASSERT_NE(ctx, nullptr);
        std::size_t out_len = n;
        const bool ok =
            EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, theirs.data(), &out_len) > 0;
        EVP_PKEY_CTX_free(ctx);
        ASSERT_TRUE(ok && out_len == n);
        ASSERT_EQ(ours, theirs) << "case " << i << ": salt " << salt.size() << ", key "
                                << ikm.size() << ", info " << info.size() << ", out " << n;
    }
}

// cppcheck-suppress constParameter ; drawing from the generator changes it
std::string random_text(std::mt19937& rng, const char* alphabet, std::size_t max)
{
    const std::size_t n = 1 + rng() % max;
    const std::size_t k = std::strlen(alphabet);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += alphabet[rng() % k];
    }
    return s;
}

// Random filters and topics over a small alphabet, so that wildcards, empty
// levels and '$' meet often; refusals must agree with libmosquitto's checks.
TEST(OracleMosquitto, TopicMatchesSub)
{
    std::mt19937 rng(1883);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible inputs
    int matches = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::string filter = random_text(rng, "ab/+#$", 7);
        const std::string topic = random_text(rng, i % 7 == 0 ? "ab/+#$" : "ab/$", 7);
        const int ours =
            urc_topic_match(filter.c_str(), topic.data(), static_cast<std::int32_t>(topic.size()));
        // libmosquitto matches without validating; its checks say what is valid.
        if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS ||
            mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) {
            ASSERT_EQ(ours, -1) << filter << " ~ " << topic;
            continue;
        }
        bool result = false;
        ASSERT_EQ(mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result),
                  MOSQ_ERR_SUCCESS);
        ASSERT_EQ(ours, result ? 1 : 0) << filter << " ~ " << topic;
        matches += ours;
    }
    EXPECT_GT(matches, 1000);
}

}  // namespace
