/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively in the destructor. Small
 * helpers read and write whole files in binary mode.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norl::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norl-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so pattern holds the created path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped so chmod never follows one out of the tree; errors are ignored so
        // the destructor never throws.
        if (!it->is_symlink(ignored) && it->is_directory(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    {
        // The block closes the stream, so the file holds its content before chmod sets the exact
        // mode, whatever the umask gave a new file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace norl::testing
