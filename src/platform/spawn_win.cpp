// Outside programs on Windows: CreateProcessW with a command line quoted the way programs split
// it again (CommandLineToArgvW's rules), standard output and error through pipes polled on the
// calling thread, and the child in a job object of its own, which the end of the run kills
// whole (its helpers included).
#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/path_text.h"
#include "platform/spawn.h"
#include "platform/spawn_run.h"
#include "platform/win_text.h"

namespace vt::spawn {

namespace {

using detail::Clock;
using detail::Lines;
// The wait between looks at idle pipes.
constexpr DWORD kIdleStepMs = 10;

std::string reason(DWORD code = ::GetLastError()) { return win_text::message(code); }

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring out;
  win_text::append_argument(out, program.wstring());
  for (const std::string& a : args) {
    out.push_back(L' ');
    win_text::append_argument(out, win_text::wide(a));
  }
  return out;
}

}  // namespace

std::expected<Outcome, std::string> run(const Spec& spec, const std::function<void(Stream, std::string_view)>& line) {
  const std::string program = path_text::to_text(spec.program);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::array<Handle, 2> reads, writes;
  for (int i = 0; i < 2; ++i) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(program + ":開不了管道:" + reason());
    reads[i].h = r;
    writes[i].h = w;
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // only the write ends go to the child
  }
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.h) return std::unexpected(program + ":開不了管道:" + reason());

  // The child inherits these three handles and no other of ours.
  std::array<HANDLE, 3> inherited{null_in.h, writes[0].h, writes[1].h};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return std::unexpected(program + ":執行不了:" + reason());
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr))
    return std::unexpected(program + ":執行不了:" + reason());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = writes[0].h;
  startup.StartupInfo.hStdError = writes[1].h;
  startup.lpAttributeList = attributes;

  // The environment block: name=value entries, each ended by a NUL, then one more NUL.
  std::wstring env;
  for (const auto& [name, value] : spec.env) {
    env += win_text::wide(name + "=" + value);
    env.push_back(L'\0');
  }
  if (env.empty()) env.push_back(L'\0');
  env.push_back(L'\0');

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return std::unexpected(program + ":執行不了:" + reason());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring command = command_line(spec.program, spec.args);
  const std::wstring app = spec.program.wstring();
  const std::wstring cwd = spec.cwd.wstring();
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts can escape it.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info))
    return std::unexpected(program + ":執行不了:" + reason());
  Handle process(info.hProcess), thread(info.hThread);
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, 5000);
    return std::unexpected(program + ":執行不了:" + reason(code));
  }
  ::ResumeThread(thread.h);
  for (Handle& w : writes) w.reset();
  null_in.reset();

  const auto deadline = Clock::now() + spec.limit;
  // Programs here end their lines with CRLF.
  std::array<Lines, 2> lines{Lines{Stream::out, true}, Lines{Stream::err, true}};
  detail::Ending ending{deadline, spec.cancel};
  std::optional<Clock::time_point>& exited_at = ending.exited_at;
  char buffer[4096];
  while (true) {
    if (ending.due(Clock::now())) break;
    bool open = false, read_any = false;
    for (int i = 0; i < 2; ++i) {
      if (!reads[i].h) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(reads[i].h, nullptr, 0, nullptr, &available, nullptr)) {
        reads[i].reset();  // every writer has gone
        continue;
      }
      open = true;
      if (available == 0) continue;
      DWORD n = 0;
      if (::ReadFile(reads[i].h, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) && n > 0) {
        lines[i].feed(std::string_view(buffer, n), line);
        read_any = true;
      }
    }
    if (!open && exited_at) break;
    if (!exited_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const DWORD wait = read_any ? 0 : DWORD(std::clamp<long long>(left, 0, kIdleStepMs));
      if (::WaitForSingleObject(process.h, wait) == WAIT_OBJECT_0) exited_at = Clock::now();
    } else if (!read_any) {
      ::Sleep(kIdleStepMs);
    }
  }
  // The job goes too: at the limit the program with it, after its end what it left behind.
  ::TerminateJobObject(job.h, 1);
  ::WaitForSingleObject(process.h, 5000);
  for (Lines& l : lines) l.finish(line);
  Outcome o;
  DWORD code = 0;
  if (exited_at && ::GetExitCodeProcess(process.h, &code)) o.exit_code = int(code);
  o.timed_out = ending.timed_out;
  o.cancelled = ending.cancelled;
  return o;
}

Environment environment_without(std::span<const std::string_view> prefixes) {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const auto entry = win_text::utf8(e);
    if (!entry) continue;
    // Names may begin with '=' (the per-drive folders): the separator is the next one.
    const auto eq = entry->find('=', 1);
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(*entry).substr(0, eq);
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
      continue;
    env.emplace_back(std::string(name), entry->substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace vt::spawn
