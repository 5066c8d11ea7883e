#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "support/printable.hpp"

namespace veldan::core {
namespace {

// A report-shaped document whose members are deliberately not in alphabetical order, with
// every kind of value the reports use, including empties and non-ASCII text.
Json report_like() {
    Json doc = Json::object();
    doc["job_id"] = "0123456789ab";
    doc["bytes_total"] = std::int64_t{1700000000123456789};
    doc["files"] = Json::array();
    doc["files"].push_back(Json::object());
    doc["files"][0]["relative"] = "DCIM/Ação 001.JPG";
    doc["files"][0]["verified"] = true;
    doc["files"][0]["outcomes"] = Json::array({1, 2});
    doc["errors"] = Json::array();
    doc["extra"] = Json::object();
    doc["finished_at"] = nullptr;
    doc["rate"] = 12.5;
    return doc;
}

TEST(JsonPretty, WritesTheReportLayout) {
    EXPECT_EQ(json_pretty(report_like()),
              "{\n"
              "  \"job_id\": \"0123456789ab\",\n"
              "  \"bytes_total\": 1700000000123456789,\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"relative\": \"DCIM/Ação 001.JPG\",\n"
              "      \"verified\": true,\n"
              "      \"outcomes\": [\n"
              "        1,\n"
              "        2\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"errors\": [],\n"
              "  \"extra\": {},\n"
              "  \"finished_at\": null,\n"
              "  \"rate\": 12.5\n"
              "}");
}

TEST(JsonPretty, EmptyDocumentsStayOnOneLine) {
    EXPECT_EQ(json_pretty(Json::object()), "{}");
    EXPECT_EQ(json_pretty(Json::array()), "[]");
}

TEST(JsonPretty, AsciiOptionEscapesEverythingAboveAscii) {
    Json doc = Json::object();
    doc["pasta"] = "ção";
    doc["emoji"] = "\xF0\x9F\x93\xB7";  // U+1F4F7 camera, outside the BMP
    EXPECT_EQ(json_pretty(doc, true), "{\n  \"pasta\": \"\\u00e7\\u00e3o\",\n  \"emoji\": \"\\ud83d\\udcf7\"\n}");
    EXPECT_EQ(json_compact(doc, true), "{\"pasta\": \"\\u00e7\\u00e3o\", \"emoji\": \"\\ud83d\\udcf7\"}");
    EXPECT_EQ(json_canonical(doc, true), "{\"emoji\": \"\\ud83d\\udcf7\", \"pasta\": \"\\u00e7\\u00e3o\"}");
}

struct EscapeCase {
    const char* text;
    const char* written;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << veldan::testing::printable(c.text); }

class JsonEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Keys go through a different path than values in the compact writers, so both are checked.
TEST_P(JsonEscapes, AreTheStandardOnesInValuesAndKeys) {
    const auto& [text, written] = GetParam();
    Json doc = Json::object();
    doc[text] = text;
    const std::string quoted = std::string("\"") + written + "\"";
    EXPECT_EQ(json_pretty(doc), "{\n  " + quoted + ": " + quoted + "\n}");
    EXPECT_EQ(json_compact(doc), "{" + quoted + ": " + quoted + "}");
    EXPECT_EQ(json_canonical(doc), "{" + quoted + ": " + quoted + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Characters, JsonEscapes,
    ::testing::Values(EscapeCase{"a\"b", "a\\\"b"}, EscapeCase{"C:\\DCIM", "C:\\\\DCIM"},
                      EscapeCase{"l1\nl2\r\tx", "l1\\nl2\\r\\tx"}, EscapeCase{"\x01\x1f", "\\u0001\\u001f"},
                      EscapeCase{"a/b\x7f", "a/b\x7f"}, EscapeCase{"Ação…€", "Ação…€"}));

// A foreign file name may carry bytes that are not UTF-8; a report must still be written.
TEST(JsonWriters, ReplaceInvalidUtf8InsteadOfFailing) {
    Json doc = Json::object();
    doc["nome\xFF"] = "a\xC3(b";
    EXPECT_EQ(json_pretty(doc), "{\n  \"nome\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(b\"\n}");
    EXPECT_EQ(json_compact(doc), "{\"nome\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(b\"}");
    EXPECT_EQ(json_canonical(doc, true), "{\"nome\\ufffd\": \"a\\ufffd(b\"}");
}

TEST(JsonCompact, IsOneLineWithSpacedSeparatorsInMemberOrder) {
    Json line = Json::object();
    line["at"] = "2024-05-01T12:00:00+00:00";
    line["job_id"] = "0123456789ab";
    line["event"] = "attempt";
    line["file"] = "DCIM/Ação.JPG";
    line["attempt"] = 1;
    line["nested"] = Json::array({Json::array(), Json::object(), Json::array({true, nullptr})});
    EXPECT_EQ(json_compact(line),
              "{\"at\": \"2024-05-01T12:00:00+00:00\", \"job_id\": \"0123456789ab\", \"event\": \"attempt\", "
              "\"file\": \"DCIM/Ação.JPG\", \"attempt\": 1, \"nested\": [[], {}, [true, null]]}");
}

TEST(JsonCanonical, SortsKeysByBytesAtEveryLevel) {
    const Json doc = json_parse(
        R"({"b": 1, "é": 2, "Z": 3, "a": {"d": [{"z": 1, "y": 2}], "c": 2}, "ab": 4, "z": 5})");
    // "Z" (0x5A) < "a" < "ab" < "b" < "z" < "é" (0xC3 0xA9): bytes compare unsigned.
    EXPECT_EQ(json_canonical(doc),
              "{\"Z\": 3, \"a\": {\"c\": 2, \"d\": [{\"y\": 2, \"z\": 1}]}, \"ab\": 4, \"b\": 1, \"z\": 5, \"é\": 2}");
    EXPECT_EQ(json_compact(doc),
              "{\"b\": 1, \"é\": 2, \"Z\": 3, \"a\": {\"d\": [{\"z\": 1, \"y\": 2}], \"c\": 2}, \"ab\": 4, \"z\": 5}");
}

class JsonIntegers : public ::testing::TestWithParam<const char*> {};

// Sizes and nanosecond times pass 2^53, where a double would silently round them.
TEST_P(JsonIntegers, SurviveParseAndWriteUnchanged) {
    const std::string text = GetParam();
    const Json parsed = json_parse("{\"n\": " + text + "}");
    EXPECT_EQ(json_compact(parsed), "{\"n\": " + text + "}");
    EXPECT_EQ(json_pretty(parsed), "{\n  \"n\": " + text + "\n}");
    EXPECT_EQ(json_canonical(parsed), "{\"n\": " + text + "}");
    EXPECT_TRUE(parsed["n"].is_number_integer());
}

INSTANTIATE_TEST_SUITE_P(Values, JsonIntegers,
                         ::testing::Values("1700000000123456789", "9007199254740993", "-1700000000123456789",
                                           "9223372036854775807", "-9223372036854775808", "18446744073709551615",
                                           "0"));

TEST(JsonIntegers, BuiltFromSixtyFourBitValuesKeepEveryDigit) {
    Json doc = Json::object();
    doc["modified_ns"] = std::int64_t{1700000000123456789};
    doc["size"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(json_compact(doc), "{\"modified_ns\": 1700000000123456789, \"size\": 18446744073709551615}");
    EXPECT_EQ(json_parse(json_pretty(doc))["modified_ns"].get<std::int64_t>(), 1700000000123456789);
}

TEST(JsonParse, KeepsMemberOrderAndText) {
    const Json doc = json_parse("{\"z\":1,\"a\":\"ção\",\"m\":[]}");
    EXPECT_EQ(json_compact(doc), "{\"z\": 1, \"a\": \"ção\", \"m\": []}");
}

class JsonParseErrors : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonParseErrors, Throw) { EXPECT_THROW(json_parse(GetParam()), nlohmann::json::exception); }

INSTANTIATE_TEST_SUITE_P(Inputs, JsonParseErrors,
                         ::testing::Values("", "{", "{\"a\": 1,}", "{} trailing", "{\"a\": \"\xFF\"}", "[1] [2]"));

}  // namespace
}  // namespace veldan::core
