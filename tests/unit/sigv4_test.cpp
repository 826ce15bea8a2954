// The signer against published vectors: the "get-vanilla" case of the AWS
// Signature Version 4 test suite and the four worked examples of the S3 API
// reference (GET object with a range, PUT object, GET bucket lifecycle, list
// objects), which between them sign a path that needs encoding, a query
// without value, a sorted query and extra headers.
#include <gtest/gtest.h>

#include <chrono>

#include "storage/s3/sigv4.h"
#include "util/crypto.h"

namespace vex {
namespace {

std::string sha256Of(const std::string& s) {
    return crypto::sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(SigV4Test, TestSuiteGetVanilla) {
    sigv4::Request r{"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                     sigv4::kEmptyPayloadHash};
    const sigv4::Scope scope{"20150830T123600Z", "us-east-1", "service"};
    EXPECT_EQ(sigv4::canonicalRequest(r),
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sigv4::authorization(r, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, scope),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

struct S3Example {
    const char* name;
    sigv4::Request request;
    const char* stringToSignDigest;  // empty when the reference gives none
    const char* signature;
};

TEST(SigV4Test, S3ReferenceExamples) {
    const sigv4::Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
    const sigv4::Scope scope{"20130524T000000Z", "us-east-1", "s3"};
    const std::string host = "examplebucket.s3.amazonaws.com";
    const std::string empty = sigv4::kEmptyPayloadHash;
    const std::string body = sha256Of("Welcome to Amazon S3.");
    ASSERT_EQ(body, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    const sigv4::Pairs plain = {{"Host", host}, {"x-amz-content-sha256", empty}, {"x-amz-date", scope.amzDate}};

    sigv4::Pairs ranged = plain;
    ranged.emplace_back("Range", "bytes=0-9");
    const std::vector<S3Example> cases = {
        {"GET object with a range",
         {"GET", "/test.txt", {}, ranged, empty},
         "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         {"PUT",
          "/" + sigv4::uriEncode("test$file.text", false),
          {},
          {{"Host", host},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-content-sha256", body},
           {"x-amz-date", scope.amzDate},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
          body},
         "",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         {"GET", "/", {{"lifecycle", ""}}, plain, empty},
         "",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"list objects",
         {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, plain, empty},
         "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string toSign = sigv4::stringToSign(sigv4::canonicalRequest(c.request), scope);
        if (*c.stringToSignDigest) {
            EXPECT_EQ(toSign.substr(toSign.rfind('\n') + 1), c.stringToSignDigest);
        }
        const std::string auth = sigv4::authorization(c.request, creds, scope);
        EXPECT_EQ(auth.substr(auth.rfind('=') + 1), c.signature);
        EXPECT_EQ(auth.find(creds.secretKey), std::string::npos);
        EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ", 0),
                  0u);
    }
}

TEST(SigV4Test, EncodingAndDates) {
    EXPECT_EQ(sigv4::uriEncode("users/u-1/blobs/ab/12/x", false), "users/u-1/blobs/ab/12/x");
    EXPECT_EQ(sigv4::uriEncode("a b/c+d~é", true), "a%20b%2Fc%2Bd~%C3%A9");
    EXPECT_EQ(sigv4::canonicalQuery({{"uploadId", "a+b/="}, {"partNumber", "2"}}), "partNumber=2&uploadId=a%2Bb%2F%3D");
    EXPECT_EQ(sigv4::canonicalQuery({{"uploads", ""}}), "uploads=");
    using namespace std::chrono;
    EXPECT_EQ(sigv4::amzDate(system_clock::time_point(seconds(1369353600))), "20130524T000000Z");
}

}  // namespace
}  // namespace vex
