#include "engine/row_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/ids.hpp"

namespace veldan::engine {
namespace {

// One whole line of the file, without its line break; false at its end or at a line cut short.
bool read_line(std::FILE* file, std::string& line) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, file);
    const bool whole = length > 0 && buffer[length - 1] == '\n';
    if (whole) line.assign(buffer, static_cast<std::size_t>(length - 1));
    std::free(buffer);
    return whole;
}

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
    std::string line = core::json_compact(row);
    if (file_ != nullptr) {
        line.push_back('\n');
        // Each row reaches the file whole or the rows move to memory: a full disk costs memory,
        // never a row.
        if (std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0) {
            ++count_;
            return;
        }
        keep_in_memory();
        line.pop_back();
    }
    memory_.push_back(std::move(line));
    ++count_;
}

void RowFile::keep_in_memory() {
    std::vector<std::string> kept;
    kept.reserve(count_);
    std::clearerr(file_);
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
        std::string line;
        while (kept.size() < count_ && read_line(file_, line)) kept.push_back(line);
    }
    std::fclose(file_);
    file_ = nullptr;
    if (kept.size() != count_) throw std::runtime_error("As linhas do relatório não puderam ser lidas de volta.");
    memory_ = std::move(kept);
}

void RowFile::for_each(const core::RowVisitor& visit) const {
    if (file_ == nullptr) {
        for (const auto& line : memory_) visit(core::json_parse(line));
        return;
    }
    if (std::fseek(file_, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "linhas do relatório");
    std::string line;
    for (std::size_t read = 0; read < count_; ++read) {
        if (!read_line(file_, line)) throw std::runtime_error("As linhas do relatório terminaram antes do esperado.");
        visit(core::json_parse(line));
    }
    std::fseek(file_, 0, SEEK_END);
}

core::Rows RowFile::rows() const {
    return [this](const core::RowVisitor& visit) { for_each(visit); };
}

}  // namespace veldan::engine
