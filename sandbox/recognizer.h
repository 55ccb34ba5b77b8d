#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/sys/error.h"

namespace sandbox {

/// The outside programs that turn an upload into text.
struct RecognizerTools {
  std::string sox = "sox";
  std::string pocketsphinx = "pocketsphinx_continuous";
};

/// Transcribes the audio file `upload`: sox converts it to 16 kHz mono 16-bit
/// WAV in `workDir`, then pocketsphinx recognises it with its default en-us
/// model. Returns the recognised words (the utterances joined by spaces, empty
/// for silence), or an error whose text says which step failed and why, e.g.
/// "sox could not read the upload as audio: ..." for a file that is not audio.
/// `cancel` kills the running step.
sys::Result<std::string> transcribe(const RecognizerTools& tools, const std::filesystem::path& upload,
                                    const std::filesystem::path& workDir, const std::atomic<bool>& cancel);

}  // namespace sandbox
