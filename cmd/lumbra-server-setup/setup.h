// The setup program's rules, portable: the payload and its checks, the
// installation with its record and rollback, the shortcuts and the uninstall
// entry, the uninstallation and the command-line flow. Everything that
// touches the system goes through a Platform (platform.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/lumbra-server-setup/platform.h"
#include "lib/core/result.h"
#include "lib/json/json.h"

namespace lumbra::setup {

inline constexpr const char* setupVersion = "2026.10.23.1";
inline constexpr const char* programName = "lumbra-server-setup";

// ---- texts of the program
namespace text {
inline constexpr const char* caption = "Lumbra Server 安装程序";
inline constexpr const char* usageSilent = "静默安装";
inline constexpr const char* usageUninstall = "卸载程序，保留配置和文件";
inline constexpr const char* usageNoIntegrate = "不创建快捷方式和卸载入口";
inline constexpr const char* usageDir = "安装目录";
inline constexpr const char* usageVersion = "显示版本";
inline constexpr const char* confirmUninstall = "卸载 Lumbra Server？\n\n只移除程序，服务器配置、账户和上传文件将保留。";
inline constexpr const char* failurePrefix = "未能完成：";
inline constexpr const char* uninstalled = "程序已卸载，配置和文件已保留。";
inline constexpr const char* installedStart =
    "安装完成。\n\n现在启动服务器？首次启动时，在命令行窗口输入邮箱及验证码。\n以后可使用桌面上的 Lumbra Server 快捷方式。";
std::string confirmInstall(std::string_view folder);

inline constexpr const char* payloadBadFile = "安装包文件无效";
inline constexpr const char* payloadDuplicate = "安装包包含重复文件";
inline constexpr const char* payloadTooLarge = "安装包过大";
inline constexpr const char* payloadBadManifest = "安装包清单无效";
inline constexpr const char* payloadDigestMismatch = "文件校验失败：";
inline constexpr const char* payloadMissing = "安装包缺少 ";

inline constexpr const char* notInstallDir = "不是有效的 Lumbra Server 安装目录";
inline constexpr const char* badRecord = "安装记录无效";
inline constexpr const char* badDir = "安装目录无效";
inline constexpr const char* dirNotEmpty = "请选择空目录或已有的 Lumbra Server 目录";
inline constexpr const char* serverRunning =
    "服务端正在运行或程序不可写。请先在服务窗口按 Ctrl+C 停止，再重新安装或卸载";
inline constexpr const char* settingsNotFile = "settings.json 不是文件";

inline constexpr const char* shortcutCreate = "无法创建 Windows 快捷方式：";
inline constexpr const char* shortcutInterface = "Windows 快捷方式接口错误：";
inline constexpr const char* textHoldsNul = "文本含有 NUL 字符，无法转换为 UTF-16";
}  // namespace text

inline constexpr int styleQuestion = 36;  // Yes and No, question icon
inline constexpr int styleError = 16;     // OK, error icon
inline constexpr int styleInfo = 64;      // OK, information icon
inline constexpr int idYes = 6;

// ---- text conversion for the wide-character calls
// UTF-8 to UTF-16; a NUL inside the text cannot be passed on and fails.
Result<std::u16string> utf16z(std::string_view utf8);
std::u16string utf16Lossy(std::string_view utf8);
std::string utf8From16(std::u16string_view utf16);

// ---- payload (unpack)
using Payload = std::map<std::string, std::string>;  // entry name -> bytes

inline constexpr uint64_t maxEntrySize = 104857600;   // 100 MiB declared per entry
inline constexpr uint64_t maxTotalSize = 188743680;   // 180 MiB declared in all
inline constexpr uint64_t entryReadLimit = 104857601;
inline constexpr const char* payloadPath = "payload/payload.zip";
inline constexpr const char* manifestName = "SETUP-SHA256.json";

bool safeName(std::string_view name);
Result<Payload> unpackArchive(std::string_view zip);
Result<Payload> unpack(Platform& p);

// ---- installation record
struct installation {
  std::string Product;
  std::string Version;
  std::string Dir;
  std::vector<std::string> Files;
  bool Integrated = false;
};
void describe(json::Fields& f, installation& r);

inline constexpr const char* recordName = "server-install.json";
inline constexpr const char* uninstallerName = "uninstall-server.exe";
inline constexpr const char* productName = "LumbraServer";

// The record's bytes: two blanks per level, no final line break.
std::string encodeRecord(const installation& r);
Result<installation> readRecord(Platform& p, const std::string& folder);
Result<void> checkDir(Platform& p, const std::string& folder);
Result<void> checkStopped(Platform& p, const std::string& folder);
Result<void> atomicFile(Platform& p, const std::string& path, std::string_view bytes, bool privateFile = false);
Result<void> install(Platform& p, const std::string& folder, const std::string& setupPath, bool noIntegrate);

// ---- shortcuts and uninstall entry
inline constexpr const char* shortcutFolderName = "Lumbra Server";
inline constexpr const char* shortcutDescription = "Lumbra Core";
inline constexpr const char* uninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\LumbraServer";

struct Shortcut {
  std::string path;  // the .lnk file
  std::string target;
  std::string arguments;
};
// The six shortcuts in the order they are made and removed.
std::vector<Shortcut> shortcutTable(const std::string& programs, const std::string& desktop,
                                    const std::string& folder, const std::string& systemRoot);
// The seven values of the uninstall entry.
std::vector<std::pair<std::string, std::string>> uninstallValues(const std::string& folder);

// A COM interface pointer and its method table.
struct comObject {
  void* ptr = nullptr;
  Result<void> call(Platform& p, int entry, std::vector<uintptr_t> words) const;
  void release(Platform& p) const;
};

Result<void> createShortcut(Platform& p, const std::string& path, const std::string& target,
                            const std::string& arguments, const std::string& workingDir);
Result<void> integrate(Platform& p, const std::string& folder, bool removeMode);

// ---- uninstallation
inline constexpr const char* cleanupDirVariable = "LUMBRA_SERVER_SETUP_DIR";
// The clean-up script kept in the program.
std::string cleanupScript();
struct ProcessLaunch {
  std::string program;
  std::vector<std::string> args;
  std::string commandLine;
  std::vector<std::string> env;
  std::string workingDir;
};
ProcessLaunch cleanupProcess(const std::string& systemRoot, const std::string& folder,
                           const std::vector<std::string>& environment);
// One argument quoted the way the system's command-line parser reads it back.
std::string escapeArg(std::string_view arg);
Result<void> remove(Platform& p, const std::string& folder, bool noIntegrate);

// ---- command line and flow
int message(Platform& p, const std::string& text, int style);
Result<void> shellOpen(Platform& p, const std::string& file, const std::string& dir);
// The whole program: the arguments after the program name; the exit status.
int run(Platform& p, const std::vector<std::string>& args);

}  // namespace lumbra::setup
