// Test children on Windows: CreateProcessW with pipes for standard input and output, the child
// in a job object that ends with the test (or with the handle), lines read by polling the pipe.
#include <windows.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "child_process.h"
#include "platform/path_text.h"
#include "platform/win_text.h"

namespace vt::child_process {
namespace {

using Clock = std::chrono::steady_clock;
// 4 MiB. read_line gives up once more than this has gathered without a line feed, so a child that
// never ends its line cannot fill the memory.
constexpr std::size_t kMaxLine = 4 << 20;

// Takes the handle by reference and clears it, so stop and running can close the same member again
// without effect.
void close(void*& h) {
  if (h) ::CloseHandle(h);
  h = nullptr;
}

// NtSuspendProcess and NtResumeProcess stop and restart every thread of a process at once.
using ProcessCall = LONG(NTAPI*)(HANDLE);
// The result is null when the name is not exported; suspend and resume check for that before they
// call it.
ProcessCall ntdll(const char* name) {
  return reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

}  // namespace

Child Child::launch(const std::vector<std::string>& argv, std::optional<Output> output) {
  Child child;
  if (argv.empty()) {
    child.error_ = "no program given";
    return child;
  }
  // CreateProcessW takes one command line instead of an argument list, so the arguments are joined
  // with blanks.
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(L' ');
    win_text::append_argument(line, a == argv[0] ? path_text::to_path(a).wstring() : win_text::wide(a));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, null = nullptr;
  // The five handles start as null, so this works at any stage and closes just those already
  // opened. The move is needed because child is captured by reference and a Child cannot be
  // copied.
  const auto fail = [&](const std::string& what) {
    child.error_ = what + ": " + win_text::message(::GetLastError());
    for (HANDLE h : {in_read, in_write, out_read, out_write, null})
      if (h) ::CloseHandle(h);
    return std::move(child);
  };
  if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0))
    return fail("pipe");
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);  // our ends stay ours
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  if (output) {
    if (*output == Output::discarded) {
      // NUL is opened with the inheritable attributes too, as the child could not use the handle
      // otherwise.
      null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
      startup.hStdOutput = startup.hStdError = null;
    } else {
      startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    }
  }
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Windows ends every process in the job when its last handle closes, which also happens when the
  // test itself dies without running a destructor.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  PROCESS_INFORMATION info{};
  // The child starts suspended so that it is in the job before it runs any code; a process it
  // starts later then belongs to the job as well. The line is passed as writable data because
  // CreateProcessW may change it.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info)) {
    if (job) ::CloseHandle(job);
    return fail("cannot run " + argv[0]);
  }
  if (job) ::AssignProcessToJobObject(job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  // Our copies of the child's ends must go: while a write end of the output pipe is open here,
  // read_line would never see the end of the output.
  for (HANDLE h : {in_read, out_write, null})
    if (h) ::CloseHandle(h);
  child.pid_ = static_cast<pid_t>(info.dwProcessId);
  child.process_ = info.hProcess;
  child.job_ = job;
  child.in_ = in_write;
  child.out_ = out_read;
  return child;
}

// The members already hold their empty defaults, so the stop inside the assignment finds nothing
// to end.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    (void)stop();
    // The source is left without handles, so its destructor neither ends the child nor closes
    // anything twice.
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    in_ = std::exchange(other.in_, nullptr);
    out_ = std::exchange(other.out_, nullptr);
    buffer_ = std::move(other.buffer_);
    ready_ = std::move(other.ready_);
    error_ = std::move(other.error_);
    eof_ = other.eof_;
  }
  return *this;
}

Child::~Child() { (void)stop(); }

bool Child::write_line(std::string_view line) {
  if (!in_) return false;
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteFile(in_, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) return false;
    rest.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the pipe, so lines that came together are handed out one by
    // one: after "a\nb\n" the second call returns b without a read, even at the end of the output.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!out_ || eof_ || buffer_.size() > kMaxLine) return std::nullopt;
    DWORD waiting = 0;
    // ReadFile would block on an empty pipe and ignore the timeout, so the pipe is first asked how
    // much is waiting.
    if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &waiting, nullptr)) {
      eof_ = true;  // the child closed its end
      return std::nullopt;
    }
    if (waiting == 0) {
      // The deadline counts only when nothing is waiting, so a timeout of 0 still takes what has
      // already arrived.
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    char chunk[4096];
    DWORD n = 0;
    if (!::ReadFile(out_, chunk, std::min<DWORD>(waiting, sizeof chunk), &n, nullptr) || n == 0) {
      eof_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, n);
  }
}

std::optional<int> Child::stop(std::chrono::milliseconds grace, int) {
  // Closing the input comes first, because its end is the only request to finish that the child
  // gets here; the wait below gives it the time to act on it.
  close(in_);
  std::optional<int> status;
  if (process_) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(grace.count())) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, INFINITE);
    }
    DWORD code = 1;
    ::GetExitCodeProcess(process_, &code);
    // This is the plain exit code. A child ended by TerminateProcess above gives 1.
    status = static_cast<int>(code);
    close(process_);
    pid_ = -1;
  }
  // Closing the job also ends processes that the child started and left behind in it.
  close(job_);
  close(out_);
  return status;
}

bool Child::running() {
  if (!process_) return false;
  // A wait of 0 only looks. Once the child has ended, its handles are closed without keeping the
  // exit code, so a later stop returns nothing.
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) return true;
  close(process_);
  close(job_);
  close(in_);
  close(out_);
  pid_ = -1;
  return false;
}

void Child::kill() {
  if (process_) ::TerminateProcess(process_, 1);
  (void)stop(std::chrono::milliseconds(0));
}

bool Child::suspend() {
  const auto call = ntdll("NtSuspendProcess");
  // The call returns an NTSTATUS, in which negative values are failures.
  return process_ && call && call(process_) >= 0;
}

bool Child::resume() {
  const auto call = ntdll("NtResumeProcess");
  return process_ && call && call(process_) >= 0;
}

}  // namespace vt::child_process
