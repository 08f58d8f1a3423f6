// Times copyTree against other ways of copying the same trees, and measures its peak memory.
//
//   tree_copy_bench.exe run WORK-DIRECTORY [--sweep] [--batches] [--keep] [--rounds N]
//       Generates two reproducible trees under WORK-DIRECTORY ("app": about 1,500 small files and
//       a few large ones, about 65 MB; "large": a few hundred files, about 850 MB), then copies
//       each with copyTree, with a walk of the same order through CopyFileExW, with copyTree
//       over a file system that makes each entry's parents again as the copy once did, with
//       "xcopy /E /I /Q", and with copyTree getting its files to stable storage in other ways
//       (each file flushed at once, never, write-through, reopened and flushed at the end), best
//       of N rounds (default 5 for "app", 3 for "large") taken in turn.
//       --sweep also times copyTree with buffers from 16 KiB to 4 MiB, --batches with flush
//       batches of 16 to 4,096 files. Prints a table and writes
//       WORK-DIRECTORY\results.txt (key=value lines, read by bench/run-tree-copy-bench, which adds
//       `cp -r`). Removes the trees at the end unless --keep is given.
//   tree_copy_bench.exe copy-once SOURCE DESTINATION RESULT-FILE
//       One copyTree in a fresh process; writes its peak memory figures to RESULT-FILE.
//   tree_copy_bench.exe deep WORK-DIRECTORY [--rounds N]
//       Trees of one directory and one small file a level, 50, 100, 200 and 400 levels deep, each
//       copied with copyTree and, as the reference measured in the same run, with copyTree over a
//       file system that makes each entry's parents again (what the copy did before it made each
//       directory with one call under its parent), both with and without the flushes, best of N
//       rounds (default 3). Prints the times, their ratios and how each grows with the depth
//       (the exponent between two depths).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_trees.h"
#include "plan/windows_path.h"
#include "platform/file_system.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "unflushed_file_system.h"
#include "update/copy_tree.h"

#include <psapi.h>

namespace {

using updater::platform::extendedPath;
using updater::platform::narrow;
using updater::platform::widen;
using Clock = std::chrono::steady_clock;
using namespace updater::bench;

// --- the same walk as copyTree, through CopyFileExW ------------------------------------------

struct Listed {
    std::string name;
    // Copied from the directory attribute of the listing, so the walks can choose between
    // recursing and copying without a second query per entry.
    bool directory;
};

// Reads the whole listing into memory and closes the find handle on return, so a walk that
// recurses afterwards holds no search open per level. A directory that cannot be listed gives the
// same empty vector as an empty one. The walks therefore report no error for it, and it is the
// census comparison in run() that notices the files missing from the copy.
std::vector<Listed> listSorted(const std::string& directory) {
    std::vector<Listed> out;
    WIN32_FIND_DATAW found;
    // FindExInfoBasic leaves out the short 8.3 names and the large fetch asks for more entries per
    // trip to the file system, so the listing itself weighs less in the time measured.
    updater::platform::FindHandle find(
        ::FindFirstFileExW((extendedPath(directory) + L"\\*").c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid())
        return out;
    // The body runs before the first FindNextFileW because FindFirstFileExW has already filled in
    // one entry; a plain while loop would lose it.
    do {
        const std::wstring_view name = found.cFileName;
        // The two dot entries are directories as well: following "." would recurse into the same
        // directory without end, and ".." would climb out of the tree.
        if (name != L"." && name != L"..")
            out.push_back({narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(find.get(), &found));
    // The order in which a file system returns names is not promised, so sorting gives each round
    // the same sequence of files.
    std::ranges::sort(out, {}, &Listed::name);
    return out;
}

// Depth-first copy that stops at the first failure and leaves what it has copied so far. The
// target must not exist, because CreateDirectoryW refuses an existing directory; run() removes the
// previous copy before each turn for that reason.
bool copyFileExWalk(const std::string& source, const std::string& target) {
    // The directory has to be there before its entries are copied, since neither CreateDirectoryW
    // nor CopyFileExW makes missing parents.
    if (!::CreateDirectoryW(extendedPath(target).c_str(), nullptr))
        return false;
    for (const Listed& entry : listSorted(source)) {
        const std::string from = source + "\\" + entry.name;
        const std::string to = target + "\\" + entry.name;
        // Both branches yield true for a failure: the recursive result is negated, and so is the
        // BOOL of CopyFileExW. The existing-file flag makes a leftover target an error instead of
        // a silent overwrite.
        if (entry.directory ? !copyFileExWalk(from, to)
                            : !::CopyFileExW(extendedPath(from).c_str(), extendedPath(to).c_str(),
                                             nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
            return false;
    }
    return true;
}

// The same walk streaming each file itself with the flags the platform layer uses: what the
// file-system interface costs on top of the bare calls.
bool streamWalk(const std::string& source, const std::string& target) {
    if (!::CreateDirectoryW(extendedPath(target).c_str(), nullptr))
        return false;
    // One buffer serves every level of the recursion. That works because a level uses it only
    // inside the read loop of a single file and never across a recursive call, but it also means
    // two threads must not run this walk at once. It is allocated by the first call, so that cost
    // falls into the first round only.
    static std::vector<char> buffer(updater::copyBufferSize);
    for (const Listed& entry : listSorted(source)) {
        const std::string from = source + "\\" + entry.name;
        const std::string to = target + "\\" + entry.name;
        if (entry.directory) {
            if (!streamWalk(from, to))
                return false;
            continue;
        }
        // Both handles live inside the loop body, so they are closed before the next entry starts
        // and the time of the closes is part of the measurement. Nothing is flushed here, which
        // makes this walk comparable to the copy without flush.
        updater::platform::FileHandle input(::CreateFileW(
            extendedPath(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // CREATE_NEW makes the open fail when the name is already taken, so a target left from an
        // earlier turn shows up as a failed method.
        updater::platform::FileHandle output(::CreateFileW(
            extendedPath(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!input.valid() || !output.valid())
            return false;
        DWORD count = 0;
        // A read at the end of the file succeeds with a count of zero, hence the second condition.
        // A 100-byte file takes one read and one write of 100 bytes, then a read of zero that ends
        // the loop.
        while (::ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                          nullptr) &&
               count > 0) {
            DWORD written = 0;
            if (!::WriteFile(output.get(), buffer.data(), count, &written, nullptr))
                return false;
        }
    }
    return true;
}

// --- programs ------------------------------------------------------------------------------

std::wstring ownPath() {
    // Extended Windows paths reach 32,767 characters, and one more leaves room for the terminator.
    // GetModuleFileNameW returns the length without the terminator, so the resize cuts the string
    // to the path itself; on failure it returns 0 and the path becomes empty.
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Runs a program to its end with its standard handles on NUL; its exit code, or ~0 on failure.
DWORD runProgram(const std::wstring& application, std::wstring commandLine) {
    // The handle to NUL must be inheritable, and CreateProcessW must be told to pass handles on,
    // or the child would receive handle values that mean nothing in its own process.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    updater::platform::FileHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                    OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // One handle serves all three streams: the child's output is discarded instead of mixing with
    // the printed table, and a read from its input ends at once instead of waiting for a key.
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
    PROCESS_INFORMATION info{};
    // The program to run comes from the application argument alone, so the first word of the
    // command line is only what the child sees as its own name. The command line is taken by value
    // because CreateProcessW may write into that buffer.
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                          nullptr, nullptr, &startup, &info))
        return ~DWORD{0};
    // CreateProcessW hands over two handles that the caller must close. Wrapping both at once
    // covers the early return below as well as the normal one.
    updater::platform::KernelHandle process(info.hProcess);
    updater::platform::KernelHandle thread(info.hThread);
    // The limit is 600,000 ms, ten minutes. A longer run returns ~0, which the callers treat like
    // any other nonzero code, as a failure.
    if (::WaitForSingleObject(process.get(), 10 * 60 * 1000) != WAIT_OBJECT_0)
        return ~DWORD{0};
    // Starts out as the failure value, so that a failed query of the exit code cannot be mistaken
    // for the code 0 of a successful program.
    DWORD code = ~DWORD{0};
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

// Keeps a path with spaces together as one argument. Quotes inside need no escaping, as Windows
// file names cannot contain them, but the path must not end in a backslash: the usual argument
// rules would read that backslash and the closing quote as a literal quote.
std::wstring quoted(const std::string& path) {
    return L"\"" + widen(path) + L"\"";
}

// --- the file system, observed ----------------------------------------------------------------

// Forwards to the real file system and adds up the time of each kind of call. With
// `parentsMadeForEachEntry`, each directory is made with createDirectories and each file's parent
// made again with it before the file: the calls copyTree made before it made each directory with
// one createDirectory under its parent, the reference of that change.
class ObservedFileSystem : public updater::FileSystem {
  public:
    // Keeps only a reference, so the inner file system has to outlive this object.
    ObservedFileSystem(updater::FileSystem& inner, bool parentsMadeForEachEntry)
        : inner_(inner), parentsMadeForEachEntry_(parentsMadeForEachEntry) {}

    // Keyed by the names passed to timed(), and filled from the file system itself and from each
    // reader, writer and directory it hands out. The figures add up over the life of the object,
    // so a fresh object is needed for each copy whose figures are to be read. Access is not
    // synchronized.
    std::map<std::string, std::pair<double, std::uint64_t>> spent; // seconds, calls

    updater::Result<std::string> fullPath(std::string_view path) override {
        return timed("fullPath", [&] { return inner_.fullPath(path); });
    }
    updater::Result<std::string> longPath(std::string_view path) override {
        return timed("longPath", [&] { return inner_.longPath(path); });
    }
    updater::Result<updater::FileIdentity> identityOf(std::string_view path) override {
        return timed("identityOf", [&] { return inner_.identityOf(path); });
    }
    updater::Result<updater::FileKind> statusFollowingLinks(std::string_view path) override {
        return timed("statusFollowingLinks", [&] { return inner_.statusFollowingLinks(path); });
    }
    updater::Result<updater::EntryAttributes> attributesOf(std::string_view path) override {
        return timed("attributesOf", [&] { return inner_.attributesOf(path); });
    }
    updater::Result<std::vector<updater::DirectoryEntry>>
    listDirectory(std::string_view path) override {
        return timed("listDirectory", [&] { return inner_.listDirectory(path); });
    }
    updater::Status createDirectories(std::string_view path) override {
        return timed("createDirectories", [&] { return inner_.createDirectories(path); });
    }
    updater::Status createDirectory(std::string_view path) override {
        // Goes through this class's own createDirectories, not the inner one, so the time is
        // booked under that name and no "createDirectory" entry appears in this mode.
        if (parentsMadeForEachEntry_)
            return createDirectories(path);
        return timed("createDirectory", [&] { return inner_.createDirectory(path); });
    }
    updater::Result<std::unique_ptr<updater::WritableFile>>
    createOrTruncate(std::string_view path) override {
        return timed("createOrTruncate", [&] { return inner_.createOrTruncate(path); });
    }
    updater::Result<std::unique_ptr<updater::WritableFile>> createNew(std::string_view path,
                                                                      bool readOnly) override {
        // Costs one extra createDirectories per file even though the parent normally exists by
        // then, which is the very work this mode is there to measure. If it fails, its error is
        // returned and the file is not created.
        if (parentsMadeForEachEntry_) {
            if (updater::Status made = createDirectories(updater::parentPath(path)); !made)
                return std::unexpected(made.error());
        }
        // Covers the creation only; writing, flushing and closing are booked separately by the
        // Writer returned below.
        auto file = timed("createNew", [&] { return inner_.createNew(path, readOnly); });
        if (!file)
            return file;
        // The wrapper owns the inner file and keeps a reference to this object, so the file system
        // must outlive the files it hands out.
        return std::make_unique<Writer>(*this, std::move(*file));
    }
    updater::Result<std::unique_ptr<updater::ReadableFile>>
    openForReading(std::string_view path) override {
        auto file = timed("openForReading", [&] { return inner_.openForReading(path); });
        if (!file)
            return file;
        return std::make_unique<Reader>(*this, std::move(*file));
    }
    updater::Result<std::unique_ptr<updater::DirectoryHandle>>
    openDirectory(std::string_view path, updater::DirectoryAccess access) override {
        // A directory handle must be wrapped too: anything opened through it would otherwise
        // bypass the figures, since those calls go to the handle and not to the file system.
        auto directory = timed("openDirectory", [&] { return inner_.openDirectory(path, access); });
        if (!directory)
            return directory;
        return std::make_unique<Directory>(*this, std::move(*directory));
    }
    updater::Result<std::unique_ptr<updater::ReadableFile>>
    openFile(std::string_view path) override {
        auto file = timed("openFile", [&] { return inner_.openFile(path); });
        if (!file)
            return file;
        return std::make_unique<Reader>(*this, std::move(*file));
    }
    // Removals, renames and the process id are forwarded without timing, so they never show up in
    // the figures.
    updater::Status removePath(std::string_view path) override { return inner_.removePath(path); }
    updater::Status removeTree(std::string_view path) override { return inner_.removeTree(path); }
    updater::Status rename(std::string_view from, std::string_view to,
                           updater::Replace replace) override {
        return inner_.rename(from, to, replace);
    }
    std::uint32_t currentProcessId() override { return inner_.currentProcessId(); }

  private:
    // Runs the call, books its duration and one more call under the name, and passes the result on
    // unchanged, errors included; failed calls count like successful ones. The call must return a
    // value, because the result is held in a variable while the time is booked.
    template <typename Call> std::invoke_result_t<Call> timed(const char* name, Call call) {
        const Clock::time_point start = Clock::now();
        auto result = call();
        // The first use of a name inserts zero seconds and zero calls, and the count is raised
        // right below. An entry that can be read therefore has at least one call, which the
        // averages in run() and deep() rely on when they divide.
        auto& [seconds, calls] = spent[name];
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++calls;
        return result;
    }

    // Serves files opened by path and files opened through a directory handle alike; only the
    // opens are booked under different names, while reads and closes share theirs.
    class Reader : public updater::ReadableFile {
      public:
        Reader(ObservedFileSystem& owner, std::unique_ptr<updater::ReadableFile> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        updater::Result<std::size_t> read(std::span<std::byte> buffer) override {
            return owner_.timed("read", [&] { return inner_->read(buffer); });
        }
        updater::Result<std::uint64_t> size() override {
            return owner_.timed("size", [&] { return inner_->size(); });
        }
        updater::Result<updater::EntryInformation> information() override {
            return owner_.timed("information", [&] { return inner_->information(); });
        }
        updater::Status close() override {
            // Named apart from the writer's close, because closing a written file can cost far
            // more than closing one that was only read.
            return owner_.timed("closeReader", [&] { return inner_->close(); });
        }

      private:
        ObservedFileSystem& owner_;
        std::unique_ptr<updater::ReadableFile> inner_;
    };
    // Each child it opens is wrapped with the same owner, so however deep a walk goes by handles,
    // its calls end up in one set of figures.
    class Directory : public updater::DirectoryHandle {
      public:
        Directory(ObservedFileSystem& owner, std::unique_ptr<updater::DirectoryHandle> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        updater::Result<updater::EntryInformation> information() override {
            return owner_.timed("information", [&] { return inner_->information(); });
        }
        updater::Result<std::vector<updater::DirectoryEntry>> list() override {
            return owner_.timed("list", [&] { return inner_->list(); });
        }
        updater::Result<std::unique_ptr<updater::DirectoryHandle>>
        openDirectory(std::string_view name, updater::DirectoryAccess access) override {
            // Booked apart from "openDirectory": this open names a child relative to a held
            // handle, the other a whole path, and the table of deep() shows how each changes with
            // the depth.
            auto directory = owner_.timed("openChildDirectory",
                                          [&] { return inner_->openDirectory(name, access); });
            if (!directory)
                return directory;
            return std::make_unique<Directory>(owner_, std::move(*directory));
        }
        updater::Result<std::unique_ptr<updater::ReadableFile>>
        openFile(std::string_view name) override {
            auto file = owner_.timed("openChildFile", [&] { return inner_->openFile(name); });
            if (!file)
                return file;
            return std::make_unique<Reader>(owner_, std::move(*file));
        }
        updater::Status remove(std::string_view name) override { return inner_->remove(name); }
        updater::Status removeSelf() override { return inner_->removeSelf(); }

      private:
        ObservedFileSystem& owner_;
        std::unique_ptr<updater::DirectoryHandle> inner_;
    };
    class Writer : public updater::WritableFile {
      public:
        Writer(ObservedFileSystem& owner, std::unique_ptr<updater::WritableFile> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        updater::Status write(std::span<const std::byte> bytes) override {
            return owner_.timed("write", [&] { return inner_->write(bytes); });
        }
        updater::Status flush() override {
            return owner_.timed("flush", [&] { return inner_->flush(); });
        }
        updater::Status close() override {
            return owner_.timed("closeWriter", [&] { return inner_->close(); });
        }

      private:
        ObservedFileSystem& owner_;
        std::unique_ptr<updater::WritableFile> inner_;
    };

    updater::FileSystem& inner_;
    bool parentsMadeForEachEntry_;
};

// --- ways of getting the copied files onto stable storage ------------------------------------

// Flushes and closes handed-over files on a thread of its own, in the order they came, while the
// copy goes on writing: what a second thread that flushes one batch while the copy writes the next
// would cost. wait() returns once all are done, true when every flush and close succeeded.
class SecondThreadFlusher {
  public:
    SecondThreadFlusher() : thread_([this] { work(); }) {}
    // Stopping does not drop work: the thread leaves its loop only once the queue is empty, so
    // files already handed over are still flushed and closed before the join returns. The flag is
    // set under the mutex so that the thread cannot miss it between testing its condition and
    // going to sleep.
    ~SecondThreadFlusher() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Takes over the handle: the caller must neither use nor close it afterwards. With flush false
    // the thread only closes the file.
    void hand(HANDLE file, bool flush) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back({file, flush});
        }
        // The thread in work() and a caller in wait() sleep on the same condition variable for
        // different conditions. Waking just one could pick the wrong one and leave the other
        // asleep.
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // An empty queue alone is not enough, since an item leaves the queue before its file is
        // flushed; busy_ covers that last file.
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
        // A failure is never reset, so each later wait() on this object reports it again.
        return ok_;
    }

  private:
    struct Item {
        HANDLE file;
        bool flush;
    };
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Waking with an empty queue can only mean stopping. While items remain the loop goes
            // on even after stopping_ is set.
            if (queue_.empty())
                return;
            const Item item = queue_.front();
            queue_.pop_front();
            // Set under the same lock as the pop, so wait() can never see an empty queue and an
            // idle thread while a file is still in hand.
            busy_ = true;
            // The flush and the close run without the lock. Holding it would block hand() for the
            // length of a disk write, and the copy would no longer go on alongside.
            lock.unlock();
            // An item without a flush owed counts as done at this point, and its result then
            // depends on the close alone.
            bool done = !item.flush || ::FlushFileBuffers(item.file);
            // The close stands first in the condition so that it happens even after a failed
            // flush; the other way round, the short circuit would leave the handle open.
            done = ::CloseHandle(item.file) && done;
            lock.lock();
            ok_ = ok_ && done;
            busy_ = false;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool ok_ = true;
    // Declared last on purpose: members are constructed in this order, and the thread starts using
    // the mutex, the queue and the flags as soon as it exists.
    std::thread thread_;
};

// The data-only write-out as the batch method's seam sees it, where the system has none (Wine 8):
// nothing is written out, so what is timed is the method's own work (one write-out call a file,
// the empty file made, flushed in full and removed at the end), not the disk's.
bool dataWriteOutAssumed() {
    // Answers that the data-only write-out is available, whatever the system underneath offers.
    return true;
}
updater::Status noDataWriteOut(void*) {
    // An empty status is success, so each write-out appears to have worked at once.
    return {};
}

bool copyTreeBatchMethod(const std::string& from, const std::string& to) {
    // A file system of its own carries the replaced functions, so the shared one that other
    // methods use keeps its real behaviour.
    updater::Win32FileSystem files(
        updater::platform::FlushSeams{dataWriteOutAssumed, noDataWriteOut});
    return copyTree(files, from, to, updater::FlushMethod::batch).has_value();
}

// Forwards everything to the real file system but the files copyTree creates, which reach stable
// storage another way than copyTree's own flush (each file flushed before its close, in batches):
//   none          never (what copyTree would cost without any flush)
//   writeThrough  created with FILE_FLAG_WRITE_THROUGH, no flush
//   reopened      closed unflushed, then each reopened, flushed and closed again by finish(): no
//                 handle held open between the write and the flush
//   secondThread  copyTree's own batches, each flushed and closed by a second thread while the
//                 copy writes the next (finish() waits for the last)
class FlushVariantFileSystem : public updater::FileSystem {
  public:
    // Each mode acts in its own place: writeThrough changes the creation flags, reopened records
    // the paths for finish(), secondThread sets up flusher_, and none does nothing beyond leaving
    // the flush out.
    enum class Mode { none, writeThrough, reopened, secondThread };

    explicit FlushVariantFileSystem(Mode mode) : mode_(mode) {
        // The thread starts with the object and is joined with it. Since copyTreeFlushing() makes
        // one object per copy, both costs are part of the time measured.
        if (mode == Mode::secondThread)
            flusher_ = std::make_unique<SecondThreadFlusher>();
    }

    // The flushes still owed; true when all of them succeeded.
    bool finish() {
        // Only secondThread mode has a flusher, and that mode records no paths, so there is
        // nothing left to do after the wait.
        if (flusher_)
            return flusher_->wait();
        bool ok = true;
        // For none and writeThrough this list is empty, so finish() succeeds at once.
        for (const std::string& path : written_) {
            // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although
            // nothing is written. The handle closes at the end of each pass, so one file is open
            // at a time.
            updater::platform::FileHandle file(::CreateFileW(
                extendedPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            // The earlier result stands last, so each file is still reopened and flushed after
            // another has failed; only the overall answer stays false.
            ok = file.valid() && ::FlushFileBuffers(file.get()) && ok;
        }
        written_.clear();
        return ok;
    }

    updater::Result<std::string> fullPath(std::string_view path) override {
        return inner().fullPath(path);
    }
    updater::Result<std::string> longPath(std::string_view path) override {
        return inner().longPath(path);
    }
    updater::Result<updater::FileIdentity> identityOf(std::string_view path) override {
        return inner().identityOf(path);
    }
    updater::Result<updater::FileKind> statusFollowingLinks(std::string_view path) override {
        return inner().statusFollowingLinks(path);
    }
    updater::Result<updater::EntryAttributes> attributesOf(std::string_view path) override {
        return inner().attributesOf(path);
    }
    updater::Result<std::vector<updater::DirectoryEntry>>
    listDirectory(std::string_view path) override {
        return inner().listDirectory(path);
    }
    updater::Status createDirectories(std::string_view path) override {
        return inner().createDirectories(path);
    }
    updater::Status createDirectory(std::string_view path) override {
        return inner().createDirectory(path);
    }
    updater::Result<std::unique_ptr<updater::WritableFile>>
    createOrTruncate(std::string_view path) override {
        return inner().createOrTruncate(path);
    }
    // Creates the file here instead of forwarding, since the flags and the writer depend on the
    // mode. Asking for a read-only file does not hinder the copy: the attribute restricts later
    // opens, while the handle that created the file keeps its write access.
    updater::Result<std::unique_ptr<updater::WritableFile>> createNew(std::string_view path,
                                                                      bool readOnly) override {
        // The platform layer's flags, and write-through when asked for.
        const DWORD flags = (readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) |
                            FILE_FLAG_OPEN_REPARSE_POINT |
                            (mode_ == Mode::writeThrough ? FILE_FLAG_WRITE_THROUGH : 0);
        updater::platform::FileHandle handle(
            ::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, flags, nullptr));
        if (!handle.valid())
            return updater::failWin32(::GetLastError());
        // Recorded only after the file has been created, so finish() does not reopen a file that
        // never came to be. The path is stored as a string of its own, as the view may not outlive
        // the call.
        if (mode_ == Mode::reopened)
            written_.emplace_back(path);
        // The flusher pointer is null except in secondThread mode, and the Writer takes that as
        // the sign to close the file itself.
        return std::make_unique<Writer>(std::move(handle), flusher_.get());
    }
    updater::Result<std::unique_ptr<updater::ReadableFile>>
    openForReading(std::string_view path) override {
        return inner().openForReading(path);
    }
    updater::Result<std::unique_ptr<updater::DirectoryHandle>>
    openDirectory(std::string_view path, updater::DirectoryAccess access) override {
        return inner().openDirectory(path, access);
    }
    updater::Result<std::unique_ptr<updater::ReadableFile>>
    openFile(std::string_view path) override {
        return inner().openFile(path);
    }
    updater::Status removePath(std::string_view path) override { return inner().removePath(path); }
    updater::Status removeTree(std::string_view path) override { return inner().removeTree(path); }
    updater::Status rename(std::string_view from, std::string_view to,
                           updater::Replace replace) override {
        return inner().rename(from, to, replace);
    }
    std::uint32_t currentProcessId() override { return inner().currentProcessId(); }

  private:
    static updater::FileSystem& inner() { return updater::systemFileSystem(); }

    // Writes as the platform layer does; its flush does nothing, or, with a second thread, its
    // flush and close go to that thread.
    class Writer : public updater::WritableFile {
      public:
        Writer(updater::platform::FileHandle handle, SecondThreadFlusher* flusher)
            : handle_(std::move(handle)), flusher_(flusher) {}
        // A write that stores fewer bytes than given counts as a failure. The count passed to
        // WriteFile is 32 bits wide, so one span has to stay below 4 GiB.
        updater::Status write(std::span<const std::byte> bytes) override {
            DWORD written = 0;
            if (!::WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                             &written, nullptr) ||
                written != bytes.size())
                return updater::failWin32(::GetLastError());
            return {};
        }
        // Only notes the request and reports success. The note is read in close() when there is a
        // second thread; in the other modes nothing looks at it.
        updater::Status flush() override {
            flushOwed_ = true;
            return {};
        }
        // With a second thread, success here says only that the file was handed over: whether its
        // flush and close worked is known from finish().
        updater::Status close() override {
            // The handle is released, not copied, so that the reset below has nothing left to
            // close. Otherwise both threads would close the same handle, possibly while it is
            // being flushed.
            if (flusher_ != nullptr)
                flusher_->hand(handle_.release(), flushOwed_);
            handle_.reset();
            return {};
        }

      private:
        updater::platform::FileHandle handle_;
        // Not owned: it belongs to the file system object, which must outlive its writers.
        SecondThreadFlusher* flusher_;
        bool flushOwed_ = false;
    };

    Mode mode_;
    std::vector<std::string> written_;
    std::unique_ptr<SecondThreadFlusher> flusher_;
};

bool copyTreeFlushing(FlushVariantFileSystem::Mode mode, const std::string& from,
                      const std::string& to) {
    // Made anew for each copy, so no paths or failures carry over from one round to the next.
    FlushVariantFileSystem files(mode);
    const bool copied = copyTree(files, from, to).has_value();
    // finish() stands first so that it runs even when the copy failed. It is also what brings the
    // owed flushes inside the caller's timing: without it, the reopened mode would never flush at
    // all.
    return files.finish() && copied;
}

// --- measurement ---------------------------------------------------------------------------

struct Method {
    // Serves as the key of the best times, the row label and part of the key in results.txt, so it
    // must be unique: two methods with one name would share a single time. run() also looks up
    // "copyTree" by this name as its reference.
    std::string name;
    // Takes the source and a target that must not exist yet, and returns whether the copy
    // succeeded. Whatever it does before returning is timed.
    std::function<bool(const std::string&, const std::string&)> copy;
};

// The order sets the order of the printed rows and the starting point of the rotation in run().
// The optional methods are appended at the end.
std::vector<Method> methods(bool sweep, bool batches) {
    std::vector<Method> out;
    out.push_back({"copyTree", [](const std::string& from, const std::string& to) {
                       return copyTree(updater::systemFileSystem(), from, to).has_value();
                   }});
    using Mode = FlushVariantFileSystem::Mode;
    out.push_back(
        {"copyTree, each file flushed at once", [](const std::string& from, const std::string& to) {
             // The last argument is the flush batch: a batch of one file flushes each file before
             // the next is copied.
             return copyTree(updater::systemFileSystem(), from, to, updater::copyBufferSize, 1)
                 .has_value();
         }});
    out.push_back({"copyTree without flush", [](const std::string& from, const std::string& to) {
                       return copyTreeFlushing(Mode::none, from, to);
                   }});
    out.push_back({"copyTree, batch method", copyTreeBatchMethod});
    out.push_back({"copyTree, flushed by a second thread",
                   [](const std::string& from, const std::string& to) {
                       return copyTreeFlushing(Mode::secondThread, from, to);
                   }});
    out.push_back({"copyTree, write-through", [](const std::string& from, const std::string& to) {
                       return copyTreeFlushing(Mode::writeThrough, from, to);
                   }});
    out.push_back(
        {"copyTree, reopened and flushed", [](const std::string& from, const std::string& to) {
             return copyTreeFlushing(Mode::reopened, from, to);
         }});
    out.push_back({"CopyFileExW", copyFileExWalk});
    out.push_back({"CreateFileW stream walk", streamWalk});
    out.push_back({"copyTree, parents made for each entry",
                   [](const std::string& from, const std::string& to) {
                       // The timing of each call comes with this file system, so its cost is
                       // included in this method's figure, whereas the plain copyTree runs without
                       // it.
                       ObservedFileSystem files(updater::systemFileSystem(), true);
                       return copyTree(files, from, to).has_value();
                   }});
    out.push_back({"xcopy", [](const std::string& from, const std::string& to) {
                       // The full path to the system directory makes sure the system's own xcopy
                       // runs and not some other program of that name found by a search.
                       wchar_t system[MAX_PATH];
                       ::GetSystemDirectoryW(system, MAX_PATH);
                       const std::wstring xcopy = std::wstring(system) + L"\\xcopy.exe";
                       // /E brings empty directories along. /I takes the missing target for a
                       // directory; without it xcopy would ask, and its input is on NUL.
                       return runProgram(xcopy, L"xcopy " + quoted(from) + L" " + quoted(to) +
                                                    L" /E /I /Q") == 0;
                   }});
    if (batches) {
        for (const std::size_t batch : {16u, 64u, 1024u, 4096u}) {
            // The batch size is captured by value, because the function runs long after this loop
            // variable is gone.
            out.push_back({"copyTree/flush batch " + std::to_string(batch),
                           [batch](const std::string& from, const std::string& to) {
                               return copyTree(updater::systemFileSystem(), from, to,
                                               updater::copyBufferSize, batch)
                                   .has_value();
                           }});
        }
    }
    if (sweep) {
        for (const std::size_t size :
             {16u << 10, 32u << 10, 64u << 10, 128u << 10, 256u << 10, 1u << 20, 4u << 20}) {
            // The name gives the size in KiB: 16u << 10 is 16,384 bytes and becomes
            // "copyTree/16KiB", 4u << 20 becomes "copyTree/4096KiB".
            out.push_back(
                {"copyTree/" + std::to_string(size >> 10) + "KiB",
                 [size](const std::string& from, const std::string& to) {
                     return copyTree(updater::systemFileSystem(), from, to, size).has_value();
                 }});
        }
    }
    return out;
}

struct PeakMemory {
    std::uint64_t workingSetPeak = 0;
    std::uint64_t privatePeak = 0;
};

// Both figures are the highest since the process started and never go down again, so they tell
// about one copy only in a process that has done little else. If the query fails they stay zero.
PeakMemory peakMemory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return {counters.PeakWorkingSetSize, counters.PeakPagefileUsage};
}

// The peaks before the copy show what the process needed just to start. A copy that stays under
// that earlier peak leaves the figures unchanged, so the difference is how far the copy raised the
// peak, not all the memory it used.
int copyOnce(const std::string& source, const std::string& destination, const std::string& out) {
    const PeakMemory before = peakMemory();
    const bool copied = copyTree(updater::systemFileSystem(), source, destination).has_value();
    const PeakMemory after = peakMemory();
    std::FILE* file = _wfopen(widen(out).c_str(), L"w");
    // A code of its own separates an unwritable result file from a failed copy, which returns 1.
    if (file == nullptr)
        return 3;
    // The order is working set before and after, then private memory before and after. run() reads
    // the four numbers back by position, so both places must change together.
    std::fprintf(file, "%llu %llu %llu %llu\n",
                 static_cast<unsigned long long>(before.workingSetPeak),
                 static_cast<unsigned long long>(after.workingSetPeak),
                 static_cast<unsigned long long>(before.privatePeak),
                 static_cast<unsigned long long>(after.privatePeak));
    std::fclose(file);
    // The figures are written even when the copy failed; the exit code is what tells run() not to
    // use them.
    return copied ? 0 : 1;
}

double mib(std::uint64_t bytes) {
    // Binary mebibytes: 68,157,440 bytes print as 65.0.
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Failures in the setup return 1 at once, as there is nothing to measure. A copy that fails later
// only sets the status, so the remaining methods and trees are still measured and the exit code
// reports the failure at the end.
int run(const std::string& work, bool sweep, bool batches, bool keep, int roundsWanted) {
    // An existing directory is welcome, but only the last component is created: the parent of the
    // work directory must already exist.
    if (!::CreateDirectoryW(extendedPath(work).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "cannot create %s\n", work.c_str());
        return 1;
    }
    // Opened before the long measurements, so that an unwritable directory shows at once. The mode
    // discards the results of an earlier run.
    std::FILE* results = _wfopen(widen(work + "\\results.txt").c_str(), L"w");
    if (results == nullptr)
        return 1;

    // The name is the directory of the tree, the prefix of its keys in results.txt, and what
    // selects its seed and default number of rounds below.
    const std::pair<const char*, TreeShape> trees[] = {{"app", applicationTree()},
                                                       {"large", largeTree()}};
    const std::string copy = work + "\\copy";
    int status = 0;
    for (const auto& [name, shape] : trees) {
        const std::string source = work + "\\" + name;
        static_cast<void>(updater::systemFileSystem().removeTree(source));
        // The seed is fixed for each tree, so repeated runs copy the same data. The name is
        // wrapped in a string_view because comparing two char pointers would compare addresses,
        // not text.
        if (!writeTree(source, shape,
                       std::string_view(name) == "app" ? applicationTreeSeed : largeTreeSeed)) {
            std::fprintf(stderr, "cannot write the tree %s\n", source.c_str());
            return 1;
        }
        // The file count and byte total of the source; each copy must match both. File contents
        // are not compared.
        const auto expected = census(source);
        std::printf("%s: %llu files, %.1f MiB\n", name,
                    static_cast<unsigned long long>(expected.first), mib(expected.second));
        std::fprintf(results, "%s.files=%llu\n%s.bytes=%llu\n", name,
                     static_cast<unsigned long long>(expected.first), name,
                     static_cast<unsigned long long>(expected.second));

        // Declared inside the loop so that each tree starts without times; a figure of the small
        // tree would otherwise beat those of the large one.
        std::map<std::string, double> best;
        const std::vector<Method> all = methods(sweep, batches);
        // Best of several rounds, the methods taking turns: other work on the machine only ever
        // adds time.
        const int rounds = roundsWanted > 0                  ? roundsWanted
                           : std::string_view(name) == "app" ? 5
                                                             : 3;
        for (int round = 0; round < rounds; ++round) {
            // Each round starts with another method, so none always follows the same removal.
            for (std::size_t turn = 0; turn < all.size(); ++turn) {
                // With the eleven standard methods, round 2 starts at index 2, and its last turn
                // gives (10 + 2) % 11 = 1, so each method still runs once a round.
                const Method& method = all[(turn + static_cast<std::size_t>(round)) % all.size()];
                // Removed before the clock starts, so clearing the previous copy is charged to no
                // method. The walks need it too, since they refuse an existing target.
                static_cast<void>(updater::systemFileSystem().removeTree(copy));
                const Clock::time_point start = Clock::now();
                const bool copied = method.copy(source, copy);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                // The census runs after the time is taken, and catches a method that reports
                // success but leaves files or bytes out.
                if (!copied || census(copy) != expected) {
                    std::fprintf(stderr, "%s: %s did not copy the tree\n", name,
                                 method.name.c_str());
                    status = 1;
                }
                // The presence test comes first because operator[] inserts 0.0 for a missing name,
                // and no measured time would ever be lower than that.
                if (!best.contains(method.name) || seconds < best[method.name])
                    best[method.name] = seconds;
            }
        }
        // The ratio printed is copyTree's time over the method's: 2.0 s against 1.6 s gives 1.25,
        // so a figure above 1 means the other method was faster.
        const double reference = best["copyTree"];
        for (const Method& method : all) {
            std::printf("  %-32s %8.3f s   copyTree/this %.2f\n", method.name.c_str(),
                        best[method.name], reference / best[method.name]);
            // Method names contain spaces and commas, as in "app.copyTree, write-through=", so a
            // reader has to split the line at the equals sign and not at blanks.
            std::fprintf(results, "%s.%s=%.6f\n", name, method.name.c_str(), best[method.name]);
        }

        // Where one copyTree spends its time, call by call.
        static_cast<void>(updater::systemFileSystem().removeTree(copy));
        // With false each call passes straight through, so this is the ordinary copy plus the cost
        // of observing it. It is printed on its own and does not enter the best times.
        ObservedFileSystem observed(updater::systemFileSystem(), false);
        const Clock::time_point start = Clock::now();
        if (!copyTree(observed, source, copy))
            status = 1;
        std::printf("  one observed copyTree: %.3f s\n",
                    std::chrono::duration<double>(Clock::now() - start).count());
        // Printed in alphabetical order of the call names. The average is in microseconds: 0.5 s
        // over 2,000 calls prints as 250.0.
        for (const auto& [call, figures] : observed.spent)
            std::printf("    %-20s %8.3f s %8llu calls %8.1f us each\n", call.c_str(),
                        figures.first, static_cast<unsigned long long>(figures.second),
                        figures.first * 1e6 / static_cast<double>(figures.second));

        // Peak memory of one copyTree in a process of its own, so nothing else counts.
        static_cast<void>(updater::systemFileSystem().removeTree(copy));
        const std::string memoryFile = work + "\\memory.txt";
        // The child skips the first word as its program name, which leaves exactly the four
        // arguments that wmain expects for copy-once.
        const DWORD code =
            runProgram(ownPath(), L"tree_copy_bench copy-once " + quoted(source) + L" " +
                                      quoted(copy) + L" " + quoted(memoryFile));
        // Zeroed so that a failed memory run prints and records zeros instead of undefined values.
        unsigned long long figures[4] = {};
        std::FILE* memory = _wfopen(widen(memoryFile).c_str(), L"r");
        // The exit code is tested first: a file left from an earlier run may still be readable,
        // and a failed child must not pass off those figures as its own. The null test has to come
        // before fscanf uses the stream.
        if (code != 0 || memory == nullptr ||
            std::fscanf(memory, "%llu %llu %llu %llu", &figures[0], &figures[1], &figures[2],
                        &figures[3]) != 4) {
            std::fprintf(stderr, "%s: the memory run failed\n", name);
            status = 1;
        }
        if (memory != nullptr)
            std::fclose(memory);
        std::printf("  peak working set %.1f MiB (%.1f MiB before the copy), peak private %.1f "
                    "MiB (%.1f MiB before)\n",
                    mib(figures[1]), mib(figures[0]), mib(figures[3]), mib(figures[2]));
        std::fprintf(results, "%s.peakWorkingSetBefore=%llu\n%s.peakWorkingSet=%llu\n", name,
                     figures[0], name, figures[1]);
        std::fprintf(results, "%s.peakPrivateBefore=%llu\n%s.peakPrivate=%llu\n", name, figures[2],
                     name, figures[3]);
        static_cast<void>(updater::systemFileSystem().removeTree(copy));
        if (!keep)
            static_cast<void>(updater::systemFileSystem().removeTree(source));
        // Pushes out the table of a finished tree, so that it can be read while the next one is
        // measured even when the output goes to a file or a pipe.
        std::fflush(stdout);
    }
    std::fclose(results);
    return status;
}

// --- deep trees ------------------------------------------------------------------------------

int deep(const std::string& work, int roundsWanted) {
    if (!::CreateDirectoryW(extendedPath(work).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "cannot create %s\n", work.c_str());
        return 1;
    }
    // Zero stands for an option not given, which wmain ensures by never passing on a smaller
    // number than 1 from the command line.
    const int rounds = roundsWanted > 0 ? roundsWanted : 3;
    updater::bench::UnflushedFileSystem unflushed;
    struct Way {
        const char* name;
        updater::FileSystem* files;
        bool parentsMadeForEachEntry;
    };
    // Two pairs, one flushing and one not; within a pair only the making of parents differs, which
    // is what the ratios isolate. The names are looked up again as literals in the ratio table
    // below, so a changed name must change in both places.
    const Way ways[] = {
        {"copyTree", &updater::systemFileSystem(), false},
        {"parents made for each entry", &updater::systemFileSystem(), true},
        {"copyTree without flush", &unflushed, false},
        {"parents made for each entry, without flush", &unflushed, true},
    };
    const std::string source = work + "\\deep";
    const std::string copy = work + "\\copy";
    // Seconds by way and then by depth.
    std::map<std::string, std::map<int, double>> best;
    // What one call of each kind costs, at each depth, in one more copyTree without flush.
    std::map<std::string, std::map<int, double>> eachCall;
    const int depths[] = {50, 100, 200, 400};
    int status = 0;
    for (const int depth : depths) {
        TreeShape shape;
        std::string directory;
        for (int level = 0; level < depth; ++level) {
            // The first level gets no separator: three levels give "d", "d\d" and "d\d\d", with
            // parents listed before their children. At depth 400 the relative path alone is 799
            // characters, far beyond MAX_PATH, so these trees also depend on extended paths.
            directory += directory.empty() ? "d" : "\\d";
            shape.directories.push_back(directory);
            shape.files.push_back({directory + "\\f.txt", 100});
        }
        static_cast<void>(updater::systemFileSystem().removeTree(source));
        if (!writeTree(source, shape, 3)) {
            std::fprintf(stderr, "cannot write the tree of depth %d\n", depth);
            return 1;
        }
        const auto expected = census(source);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t turn = 0; turn < std::size(ways); ++turn) {
                // The ways take turns as in run(): round 1 goes through indexes 1, 2, 3 and 0.
                const Way& way = ways[(turn + static_cast<std::size_t>(round)) % std::size(ways)];
                static_cast<void>(updater::systemFileSystem().removeTree(copy));
                // Each way runs under the observer, the plain copy included, so its cost falls on
                // both sides of the ratios instead of only on the reference.
                ObservedFileSystem files(*way.files, way.parentsMadeForEachEntry);
                const Clock::time_point start = Clock::now();
                const bool copied = copyTree(files, source, copy).has_value();
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                // Checked after the time is taken. A mismatch sets the status but lets the other
                // ways and depths go on.
                if (!copied || census(copy) != expected) {
                    std::fprintf(stderr, "depth %d: %s did not copy the tree\n", depth, way.name);
                    status = 1;
                }
                auto& slot = best[way.name];
                if (!slot.contains(depth) || seconds < slot[depth])
                    slot[depth] = seconds;
            }
        }
        static_cast<void>(updater::systemFileSystem().removeTree(copy));
        // Uses the file system without flushes, so that the averages show the cost of the calls
        // themselves and are not buried under waits for the disk.
        ObservedFileSystem observed(unflushed, false);
        if (!copyTree(observed, source, copy))
            status = 1;
        // The division is sound because an entry exists only after at least one call has been
        // counted for it.
        for (const auto& [call, figures] : observed.spent)
            eachCall[call][depth] = figures.first * 1e6 / static_cast<double>(figures.second);
        static_cast<void>(updater::systemFileSystem().removeTree(copy));
    }
    static_cast<void>(updater::systemFileSystem().removeTree(source));

    std::printf("deep trees, one directory and one 100-byte file a level, best of %d\n", rounds);
    std::printf("  %-44s", "depth");
    for (const int depth : depths)
        std::printf(" %9d", depth);
    std::printf("   growth 50->100 100->200 200->400\n");
    for (const Way& way : ways) {
        std::printf("  %-44s", way.name);
        for (const int depth : depths)
            std::printf(" %7.3f s", best[way.name][depth]);
        std::printf("         ");
        // The exponent is log(t2 / t1) / log(2): going from 0.2 s to 0.4 s prints 1.00, linear
        // growth, and from 0.2 s to 0.8 s prints 2.00, quadratic. The divisor holds only while
        // each depth is twice the one before, so other depths need another divisor and new column
        // titles.
        for (std::size_t i = 1; i < std::size(depths); ++i)
            std::printf(" d^%-5.2f",
                        std::log(best[way.name][depths[i]] / best[way.name][depths[i - 1]]) /
                            std::log(2.0));
        std::printf("\n");
    }
    // Reference time over copyTree's time, so 0.6 s against 0.2 s prints 3.00 and a figure above 1
    // means the single call per directory is faster.
    for (const auto& [reference, measured] :
         {std::pair{"parents made for each entry", "copyTree"},
          std::pair{"parents made for each entry, without flush", "copyTree without flush"}}) {
        std::printf("  %-44s", (std::string(reference) + " / " + measured).c_str());
        for (const int depth : depths)
            std::printf(" %9.2f", best[reference][depth] / best[measured][depth]);
        std::printf("\n");
    }
    // Wine resolves every open through the whole Unix path, relative ones too: those grow with
    // the depth there, the queries of a held handle do not.
    std::printf("one copyTree without flush, each call (us)\n");
    for (const auto& [call, figures] : eachCall) {
        std::printf("  %-44s", call.c_str());
        // The map is const in this loop, which rules out operator[]; a call that did not occur at
        // some depth prints as 0.0.
        for (const int depth : depths)
            std::printf(" %9.1f", figures.contains(depth) ? figures.at(depth) : 0.0);
        std::printf("\n");
    }
    return status;
}

} // namespace

// The wide entry point keeps names outside the current code page intact until they are converted.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(narrow(argv[i]));
    // Handled before the options are searched, so a path given to copy-once cannot be taken for
    // one of them. The count must match exactly, as this form takes no options.
    if (arguments.size() == 4 && arguments[0] == "copy-once")
        return copyOnce(arguments[1], arguments[2], arguments[3]);
    int roundsWanted = 0;
    // A trailing --rounds with no value is ignored and leaves the defaults in force.
    if (const auto it = std::ranges::find(arguments, "--rounds");
        it != arguments.end() && it + 1 != arguments.end())
        roundsWanted = std::max(1, std::atoi((it + 1)->c_str()));
    // The work directory has to follow the command directly; options are found wherever they
    // stand, and deep looks at --rounds alone.
    if (arguments.size() >= 2 && arguments[0] == "deep")
        return deep(arguments[1], roundsWanted);
    if (arguments.size() >= 2 && arguments[0] == "run") {
        // Options are searched for by exact text, and words that match none of them are passed
        // over without an error.
        const bool sweep = std::ranges::find(arguments, "--sweep") != arguments.end();
        const bool batches = std::ranges::find(arguments, "--batches") != arguments.end();
        const bool keep = std::ranges::find(arguments, "--keep") != arguments.end();
        return run(arguments[1], sweep, batches, keep, roundsWanted);
    }
    std::fprintf(stderr, "usage: tree_copy_bench run WORK-DIRECTORY [--sweep] [--batches] [--keep] "
                         "[--rounds N]\n"
                         "       tree_copy_bench copy-once SOURCE DESTINATION RESULT-FILE\n"
                         "       tree_copy_bench deep WORK-DIRECTORY [--rounds N]\n");
    // Separates a wrong command line from a failed measurement, for which run() and deep() return
    // 1.
    return 2;
}
