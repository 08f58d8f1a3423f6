// Plays an application that uses the library through its public headers, run from an
// installation it is copied into (as the plan's executable, updater_client.dll beside it): what
// its start-up code learns from the status folder, and what a clean-up does there. It writes one
// line per result to OUTPUT-FILE:
//   outcome N          inspectLastUpdate(STATUS-PATH, RUNNING-VERSION): the Outcome's number,
//                      or "error MESSAGE"
//   details 0|1        whether the outcome record's details, plan and all, were handed out
//   recordCleanUp N    with details: cleanUp(details->plan), the number of places removed, or
//                      "error MESSAGE" (what a careless application does with a record's plan)
//   ownCleanUp N       with STAGED-DIRECTORY: cleanUp of the plan the application knows (this
//                      program's folder and name, that staged directory, PLAN-VERSION, the
//                      status path)
//   guide_caller OUTPUT-FILE STATUS-PATH RUNNING-VERSION [STAGED-DIRECTORY PLAN-VERSION]
// Exit code 2: bad arguments.

#include <cstddef>
#include <fstream>
#include <string>

#include "updater_client/updater_client.hpp"

#include <windows.h>

namespace {

namespace uc = updater::client;

std::string utf8(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

std::string resultOf(const uc::Result<std::size_t>& removed) {
    return removed ? std::to_string(*removed) : "error " + removed.error().message();
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 6)
        return 2;
    std::ofstream out(utf8(argv[1]), std::ios::binary);
    const std::string statusPath = utf8(argv[2]);
    const uc::Result<uc::LastUpdate> last = uc::inspectLastUpdate(statusPath, utf8(argv[3]));
    if (!last) {
        out << "outcome error " << last.error().message() << "\n";
    } else {
        out << "outcome " << static_cast<int>(last->outcome) << "\n";
        out << "details " << (last->details ? 1 : 0) << "\n";
        if (last->details)
            out << "recordCleanUp " << resultOf(uc::cleanUp(last->details->plan)) << "\n";
    }
    if (argc == 6) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::string executable = utf8(self);
        const std::size_t slash = executable.find_last_of('\\');
        const uc::Plan plan{executable.substr(0, slash), utf8(argv[4]), utf8(argv[5]),
                            executable.substr(slash + 1), statusPath, true};
        out << "ownCleanUp " << resultOf(uc::cleanUp(plan)) << "\n";
    }
    return 0;
}
