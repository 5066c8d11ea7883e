#include "engine/row_file.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/ids.hpp"

namespace veldan::engine {
namespace {

// A row is kept as its MessagePack bytes behind their length: read back without scanning
// text, it comes back as the same document, members and number kinds as they were.
using Length = std::uint32_t;

// One whole row of the file; false at its end or at a row cut short.
bool read_row(std::FILE* file, std::string& bytes) {
    Length length = 0;
    if (std::fread(&length, sizeof length, 1, file) != 1) return false;
    bytes.resize(length);
    return std::fread(bytes.data(), 1, length, file) == length;
}

core::Json row_of(const std::string& bytes) { return core::Json::from_msgpack(bytes.begin(), bytes.end()); }

}  // namespace

RowFile::RowFile(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    const std::filesystem::path path = folder / (".linhas-" + core::new_id() + ".tmp");
    file_ = std::fopen(path.c_str(), "w+bx");
    if (file_ == nullptr) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

RowFile::~RowFile() {
    if (file_ != nullptr) std::fclose(file_);
}

void RowFile::append(const core::Json& row) {
    std::string bytes;
    core::Json::to_msgpack(row, nlohmann::detail::output_adapter<char>(bytes));
    if (bytes.size() > std::numeric_limits<Length>::max()) throw std::length_error("linha do relatório");
    if (file_ != nullptr) {
        const Length length = static_cast<Length>(bytes.size());
        // Each row reaches the file whole or the rows move to memory: a full disk costs memory,
        // never a row.
        if (std::fwrite(&length, sizeof length, 1, file_) == 1 &&
            std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size() && std::fflush(file_) == 0) {
            ++count_;
            return;
        }
        keep_in_memory();
    }
    memory_.push_back(std::move(bytes));
    ++count_;
}

void RowFile::keep_in_memory() {
    std::vector<std::string> kept;
    kept.reserve(count_);
    std::clearerr(file_);
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
        std::string bytes;
        while (kept.size() < count_ && read_row(file_, bytes)) kept.push_back(bytes);
    }
    std::fclose(file_);
    file_ = nullptr;
    if (kept.size() != count_) throw std::runtime_error("As linhas do relatório não puderam ser lidas de volta.");
    memory_ = std::move(kept);
}

void RowFile::for_each(const core::RowVisitor& visit) const {
    if (file_ == nullptr) {
        for (const auto& bytes : memory_) visit(row_of(bytes));
        return;
    }
    if (std::fseek(file_, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "linhas do relatório");
    std::string bytes;
    for (std::size_t read = 0; read < count_; ++read) {
        if (!read_row(file_, bytes)) throw std::runtime_error("As linhas do relatório terminaram antes do esperado.");
        visit(row_of(bytes));
    }
    std::fseek(file_, 0, SEEK_END);
}

core::Rows RowFile::rows() const {
    return [this](const core::RowVisitor& visit) { for_each(visit); };
}

}  // namespace veldan::engine
