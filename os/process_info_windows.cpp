// The current process on Windows: its id and its executable's module file name.
#include "os/process_info.h"

#include "os/wide_windows.h"

namespace ostrel::os {

std::uint32_t currentProcessId() noexcept { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string currentExecutablePath() {
    wchar_t buffer[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0 || n >= std::size(buffer)) return {};
    return narrow(std::wstring_view(buffer, n));
}

}  // namespace ostrel::os
