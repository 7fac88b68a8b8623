/*
 * Holds the program's user-visible messages as a fixed table that pairs each key with its Chinese
 * and its English text. The table is the single source: an index from key to sentence is built
 * from it on first use, and lookups and the count go through that index, while Entries hands out
 * the rows themselves. Nothing changes after the index is built, so no call has to come first and
 * no lock is needed to read. A new message needs only a new row, whose key must equal, byte for
 * byte, the text used in the code.
 */
#include "i18n/catalogue.h"

#include <unordered_map>

namespace syncagent::i18n {
namespace {

// Keys are the texts as the code writes them; every text keeps the key's placeholders in order.
constexpr CatalogueEntry kEntries[] = {
    {"命令的格式错误: %v", {"命令的格式错误: %v", "malformed command: %v"}},  // 1
    {"未初始化", {"未初始化", "not initial"}},                                // 2
    {"不支持的命令: %v", {"不支持的命令: %v", "unsupported command: %v"}},    // 3
    {"folder-manager已存在,不能再次创建",
     {"folder-manager已存在,不能再次创建",
      "folder-manager already exists, cannot recreate it"}},                       // 4
    {"endpoint格式错误: %v", {"endpoint格式错误: %v", "malformed endpoint: %v"}},  // 5
    {"用户初始化失败: %v", {"用户初始化失败: %v", "fail to init: %v"}},            // 6
    {"初始化成功", {"初始化成功", "successfully init"}},                           // 7
    {"remote_path_id 参数错误",
     {"remote_path_id 参数错误", "wrong parameter: remote_path_id"}},                    // 8
    {"创建任务失败: %v", {"创建任务失败: %v", "fail to create task: %v"}},               // 9
    {"参数不能为空: %v", {"参数不能为空: %v", "parameter cannot be empty: %v"}},         // 10
    {"服务地址格式错误: %v", {"服务地址格式错误: %v", "malformed server address: %v"}},  // 11
    {"初始化出错: %v", {"初始化出错: %v", "fail to init: %v"}},                          // 12
    {"添加同步目录失败: %v", {"添加同步目录失败: %v", "fail to add sync folder: %v"}},   // 13
    {"获取账户信息出错: %v",
     {"获取账户信息出错: %v", "fail to get account information: %v"}},                       // 14
    {"获取插件信息出错: %v", {"获取插件信息出错: %v", "fail to get plugins: %v"}},           // 15
    {"扫描中: %v", {"扫描中: %v", "scanning: %v"}},                                          // 16
    {"云端目录已删除", {"云端目录已删除", "the folder in cloud has been deleted"}},          // 17
    {"云端目录已移动", {"云端目录已移动", "the folder in cloud has been already renamed"}},  // 18
    {"本地目录已删除", {"本地目录已删除", "the folder in local has been deleted"}},          // 19
    {"云端存储不足", {"云端存储不足", "insufficient storage in cloud"}},                     // 20
    {"本地存储不足", {"本地存储不足", "insufficient local storage"}},                        // 21
    {"同步不存在: %v", {"同步不存在: %v", "no such sync: %v"}},                              // 22
    {"本地父目录已经在同步中: %v",
     {"本地父目录已经在同步中: %v", "local parent directory is syncing: %v"}},  // 23
    {"本地子目录已经在同步中: %v",
     {"本地子目录已经在同步中: %v", "local child directory is syncing: %v"}},  // 24
    {"本地本目录已经在同步中: %v",
     {"本地本目录已经在同步中: %v", "this local directory is syncing: %v"}},  // 25
    {"云端父目录已经在同步中: %v",
     {"云端父目录已经在同步中: %v", "parent directory in cloud is syncing: %v"}},  // 26
    {"云端子目录已经在同步中: %v",
     {"云端子目录已经在同步中: %v", "child directory in cloud is syncing: %v"}},  // 27
    {"云端本目录已经在同步中: %v",
     {"云端本目录已经在同步中: %v", "this cloud directory is syncing: %v"}},  // 28
    {"获取配置数据库出错: %v",
     {"获取配置数据库出错: %v", "fail to open setting database: %v"}},                        // 29
    {"获取同步配置出错: %v", {"获取同步配置出错: %v", "fail to read sync config: %v"}},       // 30
    {"保存同步配置出错: %v", {"保存同步配置出错: %v", "fail to save sync config: %v"}},       // 31
    {"删除同步配置出错: %v", {"删除同步配置出错: %v", "fail to delete sync config: %v"}},     // 32
    {"修改同步状态出错: %v", {"修改同步状态出错: %v", "fail to modify sync config: %v"}},     // 33
    {"网络异常", {"网络异常", "network down"}},                                               // 34
    {"需要计算Hash的文件是目录: %v", {"需要计算Hash的文件是目录: %v", "target is dir: %v"}},  // 35
    {"不支持的Hash方法: %v", {"不支持的Hash方法: %v", "unsupported hash method: %v"}},        // 36
    {"[ %v/%v ] %v -- 完成", {"[ %v/%v ] %v -- 完成", "[ %v/%v ] %v -- finished"}},           // 37
    {"获取断点上传数据出错: %v",
     {"获取断点上传数据出错: %v", "fail to read breakpoint of last upload: %v"}},          // 38
    {"创建s3上传失败: %v", {"创建s3上传失败:%v", "fail to create s3-upload-request:%v"}},  // 39
    {"s3上传失败: %v", {"s3上传失败: %v", "fail to upload to s3: %v"}},                    // 40
    {"文件大小不一致: %v", {"文件大小不一致: %v", "file size not same: %v"}},              // 41
    {"获取断点下载数据出错: %v",
     {"获取断点下载数据出错: %v", "fail to read breakpoint of download: %v"}},  // 42
    {"无法获取临时文件 '%v' 的文件信息: %v",
     {"无法获取临时文件 '%v' 的文件信息: %v", "fail to read tmp file '%v': %v"}},  // 43
    {"下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, content-length:%v",
     {"下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, "
      "content-length:%v",
      "wrong request range and and content-length: range-start:%v, range-end:%v, "
      "content-length:%v"}},                                                                   // 44
    {"权限不足: %v", {"权限不足: %v", "permission denied: %v"}},                               // 45
    {"云端目录权限不足", {"云端目录权限不足", "insufficient permission in cloud directory"}},  // 46
    {"认证token无效: %v", {"认证token无效: %v", "invalid authentication token: %v"}},          // 47
    {"成功停止同步", {"成功停止同步", "successfully stop sync"}},                              // 48
    {"参数错误", {"参数错误", "bad parameter"}},                                               // 49
    {"参数错误: %v", {"参数错误: %v", "bad parameter: %v"}},                                   // 50
    {"不支持的存储类型: %v", {"不支持的存储类型: %v", "unsupported storage type: %v"}},        // 51
    {"成功", {"成功", "success"}},                                                             // 52
    {"失败", {"失败", "failure"}},                                                             // 53
    {"打开文件'%v'失败: %v", {"打开文件'%v'失败: %v", "fail to open file '%v': %v"}},          // 54
    {"取消同步", {"取消同步", "sync canceled"}},                                               // 55
    {"[ %v ] %v -- 计算文件散列值... %v%%",
     {"[ %v ] %v -- 计算文件散列值... %v%%", "[ %v ] %v -- compute file hash... %v%%"}},  // 56
    {"手动停止", {"手动停止", "manually stopped"}},                                       // 57
    {"获取文件信息出错: %v",
     {"获取文件信息出错: %v", "failed to query file information: %v"}},  // 58
    {"获取文件列表中", {"获取文件列表中", "fetching file list"}},        // 59
    {"获取云端文件列表: 已读取 %v,剩余 %v",
     {"获取云端文件列表: 已读取 %v,剩余 %v",
      "fetching cloud file list: fetched %v, remain %v"}},  // 60
    {"获取本地文件列表: 已读取 %v",
     {"获取本地文件列表: 已读取 %v", "fetching local file list: fetched %v"}},  // 61
    // The two-way walk's progress line.
    {"扫描目录: %v", {"扫描目录: %v", "scanning folder: %v"}},
    // The command-line help.
    {"%v 的用法:", {"%v 的用法:", "Usage of %v:"}},
    {" (默认 %v)", {" (默认 %v)", " (default %v)"}},
    {"启动控制API及其websocket(未给出 -endpoint 时总是启动)",
     {"启动控制API及其websocket(未给出 -endpoint 时总是启动)",
      "serve the control API with its websocket (always on without -endpoint)"}},
    {"服务地址,例如 http://127.0.0.1:8080/tarn-v3/v3.php",
     {"服务地址,例如 http://127.0.0.1:8080/tarn-v3/v3.php",
      "address of the service, e.g. http://127.0.0.1:8080/tarn-v3/v3.php"}},
    {"客户端UUID", {"客户端UUID", "client UUID"}},
    {"用户名", {"用户名", "user name"}},
    {"用户的密码(环境变量 SYNCAGENT_PASSWORD 更安全)",
     {"用户的密码(环境变量 SYNCAGENT_PASSWORD 更安全)",
      "the user's password (SYNCAGENT_PASSWORD in the environment is safer)"}},
    {"访问密钥ID", {"访问密钥ID", "access key"}},
    {"访问密钥", {"访问密钥", "secret key"}},
    {"共用数据库的目录", {"共用数据库的目录", "folder of the common database"}},
    {"如果目录不存在,是否自动创建,默认为否",
     {"如果目录不存在,是否自动创建,默认为否", "create missing folders (off by default)"}},
    {"本地同步目录", {"本地同步目录", "local folder to keep in step"}},
    {"云端同步目录", {"云端同步目录", "folder on the drive to keep in step"}},
    {"云端同步目录的id", {"云端同步目录的id", "id of the folder on the drive"}},
    {"查询版本信息", {"查询版本信息", "print the version and exit"}},
    {"控制API在127.0.0.1上的端口",
     {"控制API在127.0.0.1上的端口", "port of the control API on 127.0.0.1"}},
    {"除自身以外允许使用控制API的网页来源,逗号分隔(默认取自 %v)",
     {"除自身以外允许使用控制API的网页来源,逗号分隔(默认取自 %v)",
      "comma-separated web origins allowed to use the control API besides its own (default from "
      "%v)"}},
    {"双向同步目录最近一小时的同步在一侧最多可删除的条目比例,"
     "超出则停止该目录并保留这些删除等待用户确认(0 "
     "关闭此保护)",
     {"双向同步目录最近一小时的同步在一侧最多可删除的条目比例,"
      "超出则停止该目录并保留这些删除等待用户确认("
      "0 关闭此保护)",
      "largest share of a two-way folder's entries its passes of the last hour may delete on one "
      "side before the folder stops and holds the deletions for the user's answer (0 turns the "
      "guard off)"}},
    {"日志写到标准错误而不是文件",
     {"日志写到标准错误而不是文件", "log to standard error instead of files"}},
    {"日志同时写到标准错误和文件",
     {"日志同时写到标准错误和文件", "log to standard error as well as files"}},
    {"V 日志的级别", {"V 日志的级别", "log level for V logs"}},
    {"达到此级别的日志也写到标准错误",
     {"达到此级别的日志也写到标准错误", "logs at or above this threshold go to stderr"}},
    {"按文件设置日志级别: 逗号分隔的 pattern=N 列表",
     {"按文件设置日志级别: 逗号分隔的 pattern=N 列表",
      "comma-separated list of pattern=N settings for file-filtered logging"}},
    {"日志写到 file:N 行时打印调用栈",
     {"日志写到 file:N 行时打印调用栈", "when logging hits line file:N, emit a stack trace"}},
    {"日志文件的目录(不为空时)",
     {"日志文件的目录(不为空时)", "if not empty, write log files in this directory"}},
    // The control API's routes for the web interface.
    {"路径不在用户主目录下: %v",
     {"路径不在用户主目录下: %v", "path is outside the user's home: %v"}},
    {"不是目录: %v", {"不是目录: %v", "not a directory: %v"}},
    {"冲突副本不存在: %v", {"冲突副本不存在: %v", "no such conflict copy: %v"}},
    {"读取目录失败: %v", {"读取目录失败: %v", "fail to read the folder: %v"}},
    // A download that waits for another program to finish writing the local file.
    {"文件正在被其他程序写入, 稍后再同步: %v",
     {"文件正在被其他程序写入, 稍后再同步: %v",
      "another program is writing the file, it is synchronised later: %v"}},
    {"需要上传的文件未空", {"需要上传的文件未空", "no file to upload"}},
    {"需要下载的文件未空", {"需要下载的文件未空", "no file to download"}},
    {"创建云端目录失败: %v", {"创建云端目录失败: %v", "fail to create the folder in cloud: %v"}},
    {"云端目录名不可用: %v",
     {"云端目录名不可用: %v", "the folder name cannot be used in cloud: %v"}},
    {"本地目录不存在: %v", {"本地目录不存在: %v", "the local folder does not exist: %v"}},
    {"时间区间的开始和结束不能相同",
     {"时间区间的开始和结束不能相同", "the start and the end of the time window are the same"}},
    // The folder's notes about its own databases.
    {"同步数据库已损坏, 已移到 %v 并重新建立",
     {"同步数据库已损坏, 已移到 %v 并重新建立",
      "the sync database was damaged: it was moved to %v and made anew"}},
    {"任务数据库已损坏, 已移到 %v 并重新建立",
     {"任务数据库已损坏, 已移到 %v 并重新建立",
      "the task database was damaged: it was moved to %v and made anew"}},
    {"数据库文件已损坏", {"数据库文件已损坏", "the database file is damaged"}},
    {"数据库文件已损坏: %v", {"数据库文件已损坏: %v", "the database file is damaged: %v"}},
    // The deletions a two-way folder holds for the user's answer.
    {"本次同步将删除本地的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
     "请确认删除或恢复这些文件",
     {"本次同步将删除本地的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
      "请确认删除或恢复这些文件",
      "this sync would delete %v files on this computer (of %v synced files) and was stopped to "
      "prevent a mass deletion; confirm the deletions or restore the files"}},
    {"本次同步将删除云端的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
     "请确认删除或恢复这些文件",
     {"本次同步将删除云端的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
      "请确认删除或恢复这些文件",
      "this sync would delete %v files on the service (of %v synced files) and was stopped to "
      "prevent a mass deletion; confirm the deletions or restore the files"}},
    {"没有等待确认的删除", {"没有等待确认的删除", "no deletions are waiting for an answer"}},
    // Why an entry is not synced (blacklist notes) or a download was refused.
    {"目录是另一个文件系统的挂载点,不同步",
     {"目录是另一个文件系统的挂载点,不同步",
      "the folder is the mount point of another file system: not synced"}},
    {"存在只有大小写不同的同名文件,不同步",
     {"存在只有大小写不同的同名文件,不同步",
      "another entry has the same name but for letter case: not synced"}},
    {"云端文件名不是合法的文件名",
     {"云端文件名不是合法的文件名", "the name in cloud is not a valid file name"}},
    {"云端文件名含有控制字符",
     {"云端文件名含有控制字符", "the name in cloud holds control characters"}},
    {"云端文件名与同步程序自用的文件重名",
     {"云端文件名与同步程序自用的文件重名",
      "the name in cloud is the name of one of the agent's own files"}},
    {"文件名含有不支持的字符",
     {"文件名含有不支持的字符", "the file name holds characters that are not supported"}},
    {"云端文件名不能用作本地文件名",
     {"云端文件名不能用作本地文件名", "the name in cloud cannot be used as a local file name"}},
    {"下载的内容与云端的hash不一致",
     {"下载的内容与云端的hash不一致", "the downloaded content does not match the hash in cloud"}},
    {"下载的内容与云端的hash不一致: %v",
     {"下载的内容与云端的hash不一致: %v",
      "the downloaded content does not match the hash in cloud: %v"}},
    {"文件下载完成后,重命名失败: %v",
     {"文件下载完成后,重命名失败: %v", "fail to rename the file after its download: %v"}},
    {"文件冲突 %v", {"文件冲突 %v", "conflict %v"}},
    {"本地目录中有未同步的内容, 已保留: %v",
     {"本地目录中有未同步的内容, 已保留: %v",
      "the local folder holds content not yet synced and was kept: %v"}},
    {"没有可用的冲突文件名: %v",
     {"没有可用的冲突文件名: %v", "no free name for the conflict copy: %v"}},
    {"文件已经改变: path:%v", {"文件已经改变: path:%v", "the file has changed: path:%v"}},
    {"云端文件已经改变: path:%v",
     {"云端文件已经改变: path:%v", "the file in cloud has changed: path:%v"}},
    // The messages of manual transfers.
    {"不安全的本地路径: %q", {"不安全的本地路径: %q", "unsafe local path: %q"}},
    {"不安全的文件名: %q", {"不安全的文件名: %q", "unsafe file name: %q"}},
    {"不安全的文件名, 已跳过: %q", {"不安全的文件名, 已跳过: %q", "unsafe file name, skipped: %q"}},
    {"不是普通文件或目录, 已跳过: %v",
     {"不是普通文件或目录, 已跳过: %v", "not a regular file or folder, skipped: %v"}},
    {"文件名含有反斜杠, 已跳过: %q",
     {"文件名含有反斜杠, 已跳过: %q", "the file name holds a backslash, skipped: %q"}},
    {"与同目录的 %q 仅大小写不同, 已跳过",
     {"与同目录的 %q 仅大小写不同, 已跳过",
      "differs from %q in the same folder only in letter case, skipped"}},
    {"无法下载的云端条目类型, 已跳过: %v",
     {"无法下载的云端条目类型, 已跳过: %v",
      "an entry in cloud of a kind that cannot be downloaded, skipped: %v"}},
    {"没有可用的文件名: %v", {"没有可用的文件名: %v", "no free file name: %v"}},
    {"任务被取消", {"任务被取消", "task canceled"}},
    {"父任务不存在", {"父任务不存在", "the parent task does not exist"}},
    {"父目录操作失败", {"父目录操作失败", "the parent folder's task failed"}},
    {"云端父目录未知: %v", {"云端父目录未知: %v", "unknown parent folder in cloud: %v"}},
    {"无法创建本地目录: %v", {"无法创建本地目录: %v", "cannot create the local folder: %v"}},
    {"创建本地目录失败: %v", {"创建本地目录失败: %v", "fail to create the local folder: %v"}},
    {"无法重命名本地目录: %v", {"无法重命名本地目录: %v", "cannot rename the local folder: %v"}},
    {"下载任务没有云端文件: %v",
     {"下载任务没有云端文件: %v", "the download task names no file in cloud: %v"}},
    {"文件密钥无效", {"文件密钥无效", "invalid file key"}},
    {"服务返回的文件密钥无效",
     {"服务返回的文件密钥无效", "the service returned an invalid file key"}},
};

using Index = std::unordered_map<std::string_view, const Sentence*>;

// Gives access to the one index, building it on the first call. The map owns no text: its keys are
// views of the rows' keys and its values point into kEntries. Both stay valid because the table
// has static storage and is constant. Looking up by hash spares each message a walk through all
// the rows, at the price of one pass over the table the first time.
const Index& index() {
  // A static local is initialised exactly once, even when several threads arrive together: the
  // others wait until the lambda has returned. A reader therefore never sees a half-filled map.
  // The pointer and the map behind it are both const, so later calls only read, and they can do so
  // at the same time without a lock.
  static const Index* const byKey = [] {
    // Never deleted. The static is a plain pointer, so no destructor runs for the map when the
    // program ends, and a message looked up late, from another static's destructor or a thread
    // still running, finds the index intact. A static map object would be destroyed at exit and
    // leave such a lookup with a dead object.
    auto* m = new Index();
    // The loop variable must stay a reference: the address of its sentence is stored, and with a
    // copy of the row every pointer would refer to a variable that is gone after the loop step.
    // emplace does not overwrite, so if two rows had the same key the first would win and the
    // second would never be found, without any error. To change a text, edit its row; adding a
    // second row further down has no effect on lookups.
    for (const CatalogueEntry& e : kEntries) m->emplace(e.key, &e.sentence);
    return m;
  }();
  return *byKey;
}

}  // namespace

// The match is exact, so callers must look up the pattern before filling it in. The upload code
// does so: it translates "获取断点上传数据出错: %v" and only then formats the error into it; the finished
// text would not be found. Spaces and punctuation count too: "参数错误" and "参数错误: %v" are separate
// rows. Some keys are also written as plain strings elsewhere, such as the reasons UnsyncableName
// returns, so rewording one there means changing its row here, or the lookup no longer finds it.
const Sentence* FindSentence(std::string_view key) {
  const Index& m = index();
  // find never inserts, so asking for an unknown text leaves the index, and with it SentenceCount,
  // as it was.
  auto it = m.find(key);
  // Null means that the catalogue has no such key, and the caller must test for it before reading
  // a text. Otherwise the pointer leads straight into the table: it stays valid for the whole run,
  // the caller must not free it, and repeated lookups of one key return the same address.
  return it == m.end() ? nullptr : it->second;
}

// A view of the table in the order it is written, with the length taken from the array, so added
// rows are included without another edit. It neither builds nor consults the index, which makes it
// the way to see every row, even one whose key repeats an earlier one. Checks over the whole
// catalogue, for instance that both texts of a row keep the key's placeholders, belong on this
// view.
std::span<const CatalogueEntry> Entries() { return kEntries; }

// Counts distinct keys and not rows, because it asks the index. Three rows of which two share a
// key give 2 here, while Entries has size 3; the two numbers agree exactly when no key is
// repeated, so comparing them reveals a duplicate. Called first, it builds the index.
size_t SentenceCount() { return index().size(); }

}  // namespace syncagent::i18n
