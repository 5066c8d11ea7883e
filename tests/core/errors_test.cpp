#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

namespace veldan::core {
namespace {

class ScanGlitch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct KindCase {
    const char* name;
    std::function<void()> raise;
    const char* origin = "";
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name << c.origin; }

class ErrorKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKind, NamesTheClassOrTheOneIoKind) {
    try {
        GetParam().raise();
        FAIL() << "nothing thrown";
    } catch (const std::exception& error) {
        EXPECT_EQ(error_kind(error), GetParam().name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorKind,
    ::testing::Values(KindCase{"BackupInputError", [] { throw BackupInputError("x"); }},
                      KindCase{"ConflictError", [] { throw ConflictError("x", nlohmann::ordered_json::object()); }},
                      KindCase{"BackupCancelled", [] { throw BackupCancelled(); }},
                      KindCase{"EjectError", [] { throw EjectError("x"); }},
                      KindCase{"UpdateError", [] { throw UpdateError("x"); }},
                      KindCase{"SigningError", [] { throw SigningError("x"); }},
                      KindCase{"OSError", [] { throw_io(ENOSPC, "/media/card"); }, " from throw_io"},
                      KindCase{"OSError",
                               [] {
                                   throw std::filesystem::filesystem_error(
                                       "copy", std::make_error_code(std::errc::permission_denied));
                               },
                               " from filesystem_error"},
                      KindCase{"runtime_error", [] { throw std::runtime_error("x"); }},
                      KindCase{"ScanGlitch", [] { throw ScanGlitch("x"); }}));

TEST(IoErrors, CarryTheCodeThePathAndTheSystemText) {
    const std::system_error error = [] {
        try {
            throw_io(ENOENT, "/media/card/DCIM");
        } catch (const std::system_error& thrown) {
            return thrown;
        }
    }();
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_TRUE(is_io_error(error));
    EXPECT_NE(std::string(error.what()).find("/media/card/DCIM"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
}

TEST(IoErrors, ToldForTheOperatorStayIoErrorsWithTheirCode) {
    try {
        throw_io_failure(std::make_error_code(std::errc::read_only_file_system), "Não foi possível gravar em /media/ssd");
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::read_only_file_system);
        EXPECT_EQ(error_kind(error), "OSError");
        EXPECT_STREQ(error.what(),
                     "Não foi possível gravar em /media/ssd: sistema de arquivos somente leitura (Read-only file system)");
    }
}

TEST(IoErrors, ReasonsArePortugueseWithTheSystemsTextAfterThem) {
    const auto reason = [](int code) { return io_reason(std::error_code(code, std::generic_category())); };
    EXPECT_EQ(reason(ENOENT), "não encontrado (No such file or directory)");
    EXPECT_EQ(reason(EACCES), "sem permissão (Permission denied)");
    EXPECT_EQ(reason(ENOSPC), "disco cheio (No space left on device)");
    EXPECT_EQ(reason(ENOTCONN), "dispositivo desconectado (Transport endpoint is not connected)");
    // The same code as the system category gives it.
    EXPECT_EQ(io_reason(std::error_code(EROFS, std::system_category())),
              "sistema de arquivos somente leitura (Read-only file system)");
    // A code without words of our own keeps the system's.
    EXPECT_EQ(reason(EPIPE), "Broken pipe");
}

TEST(JsonReasons, SayWhereTheSyntaxBreaksOrWhatDidNotFit) {
    const auto reason_of = [](const std::string& text) {
        try {
            (void)nlohmann::ordered_json::parse(text).at("a").get<std::string>();
        } catch (const nlohmann::ordered_json::exception& error) {
            return json_reason(error);
        }
        return std::string("accepted");
    };
    EXPECT_EQ(reason_of("{bad"), "JSON inválido na linha 1, coluna 2");
    EXPECT_EQ(reason_of("{\n  \"a\": 1,\n}"), "JSON inválido na linha 3, coluna 1");
    EXPECT_EQ(reason_of(""), "JSON inválido na linha 1, coluna 1");
    EXPECT_EQ(reason_of(R"({"a": 1})"), "conteúdo fora do formato esperado (type must be string, but is number)");
    EXPECT_EQ(reason_of(R"({"b": 1})"), "conteúdo fora do formato esperado (key 'a' not found)");
}

TEST(IoErrors, OurOwnErrorsAreNotIoErrors) {
    EXPECT_FALSE(is_io_error(BackupInputError("x")));
    EXPECT_FALSE(is_io_error(std::runtime_error("x")));
}

TEST(ConflictError, IsAnInputErrorWithDetails) {
    nlohmann::ordered_json details = {{"path", "DCIM/A.JPG"}};
    try {
        throw ConflictError("Conflito", details);
    } catch (const BackupInputError& error) {
        EXPECT_STREQ(error.what(), "Conflito");
        ASSERT_NE(dynamic_cast<const ConflictError*>(&error), nullptr);
        EXPECT_EQ(dynamic_cast<const ConflictError&>(error).details(), details);
    }
}

TEST(BackupCancelled, CarriesTheOperatorMessage) {
    EXPECT_STREQ(BackupCancelled().what(), "Operação cancelada pelo operador.");
}

}  // namespace
}  // namespace veldan::core
