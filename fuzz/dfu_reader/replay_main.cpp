// Feeds every file of the given folders (or the given files) to the fuzz
// entry, so the corpus is checked under ctest with any compiler.
//   dfu_reader_replay DIR_OR_FILE...
#include "dfu_reader_entry.h"

#include "dfulib/dfu_container.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    files.push_back(entry.path().string());
        } else {
            files.push_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "dfu_reader_replay: no input files\n");
        return 1;
    }
    for (const std::string& file : files) {
        std::string why;
        const std::optional<kivo::dfu::SharedBytes> bytes = kivo::dfu::readWholeFile(file, &why);
        if (!bytes) {
            std::fprintf(stderr, "dfu_reader_replay: %s\n", why.c_str());
            return 1;
        }
        fuzzDfuReader(bytes->data(), bytes->size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
