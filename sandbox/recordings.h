#pragma once

#include <filesystem>
#include <vector>

#include "internal/sys/error.h"

namespace sandbox {

/// The audio files directly in `dir`, told by their extension (mp3, wav, ogg,
/// flac, opus and the like, in any letter case), hidden files left out, as
/// absolute paths sorted by file name. Returns an error when `dir` cannot be read.
sys::Result<std::vector<std::filesystem::path>> listRecordings(const std::filesystem::path& dir);

}  // namespace sandbox
