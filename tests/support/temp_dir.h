#pragma once
// A fresh private folder under the system temporary folder, removed with
// everything in it when the object goes away.
#include <filesystem>
#include <string>

namespace norl::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0600);

}  // namespace norl::testing
