// Every text of the web interface in both languages, and the switch between them. Elements name
// their text with data-i18n (textContent), data-i18n-placeholder and data-i18n-title; texts made
// by the scripts call t(). Placeholders {0}, {1}… are filled in order.

const texts = {
  'zh-CN': {
    'nav.folders': '同步目录', 'nav.transfers': '传输', 'nav.synclog': '同步日志', 'nav.settings': '设置',
    'lang.label': '语言',
    'ws.open': '实时已连接', 'ws.connecting': '正在连接…', 'ws.closed': '实时连接断开，{0} 秒后重试',
    'action.logout': '退出登录', 'action.stopAgent': '停止代理', 'action.refresh': '刷新',
    'action.apply': '应用', 'action.cancel': '取消', 'action.close': '关闭', 'action.add': '添加',
    'action.remove': '移除', 'action.start': '开始', 'action.stop': '停止', 'action.delete': '删除',
    'action.exclusions': '排除路径', 'action.blacklist': '黑名单', 'action.browse': '浏览…',
    'picker.folderTitle': '选择云端目录', 'picker.itemsTitle': '选择要下载的文件或目录', 'picker.up': '↑ 上一级',
    'picker.empty': '这个目录是空的。', 'picker.chooseFolder': '选择这个目录', 'picker.chooseItems': '下载所选',
    'picker.selected': '已选 {0} 项', 'picker.open': '打开',
    'login.title': '登录', 'login.hint': '连接到云盘服务。登录后，代理会恢复已保存的同步目录。',
    'login.endpoint': '服务地址', 'login.method': '登录方式', 'login.byPassword': '用户名和密码',
    'login.byKeys': 'Access Key 和 Secret Key', 'login.username': '用户名', 'login.password': '密码',
    'login.accessKey': 'Access Key', 'login.secretKey': 'Secret Key', 'login.language': '语言',
    'login.submit': '登录', 'login.busy': '正在登录…',
    'login.needUser': '请填写用户名和密码。', 'login.needKeys': '请填写 Access Key 和 Secret Key。',
    'stopped.title': '代理已停止', 'stopped.hint': '代理进程已结束。再次启动它后刷新本页。',
    'folders.title': '同步目录', 'folders.new': '新建同步目录',
    'folders.empty': '还没有同步目录。点击“新建同步目录”添加一个。',
    'folders.local': '本地', 'folders.remote': '云端', 'folders.created': '创建于 {0}',
    'folders.excluded': '排除 {0} 项',
    'status.listening': '已同步，监听中', 'status.scanning': '同步中', 'status.stopping': '正在停止',
    'status.stopped': '已停止', 'status.destroying': '正在删除', 'status.destroyed': '已删除',
    'mode.0': '双向同步', 'mode.1': '上传备份', 'mode.2': '下载备份', 'mode.3': '上传并分发', 'mode.4': '每日下载',
    'mode.5': '手动传输',
    'modeDesc.0': '两边保持一致：任一侧的新建、修改、移动和删除都会持续同步到另一侧，冲突时两份都保留。',
    'modeDesc.1': '按计划把本地目录复制到云端；云端的改动不会回到本地。',
    'modeDesc.2': '按计划把云端目录复制到本地；本地的改动不会上传。',
    'modeDesc.3': '与上传备份相同，并把上传的每个文件分发给指定的服务用户。',
    'modeDesc.4': '与下载备份相同，按每日时间窗口运行。',
    'folder.newTitle': '新建同步目录', 'folder.localPath': '本地目录（绝对路径）',
    'folder.remotePath': '云端目录', 'folder.autoCreate': '目录不存在时自动创建',
    'folder.mode': '同步方式', 'folder.schedule': '计划', 'folder.windowStart': '每日开始',
    'folder.windowEnd': '每日结束', 'folder.every': '每隔', 'folder.unit': '单位',
    'folder.scheduleHint': '只在每日时间窗口内运行，每隔设定的时间运行一次。',
    'folder.handover': '分发', 'folder.businessTag': '业务标签', 'folder.rivalIds': '接收用户 ID（逗号分隔）',
    'folder.encrypt': '加密存储文件内容', 'folder.exclusions': '排除路径',
    'folder.exclusionsHint': '每行一个相对路径，例如 build/tmp', 'folder.create': '创建',
    'folder.needHandover': '请填写业务标签和至少一个接收用户 ID。',
    'folder.badWindow': '开始和结束时间不能相同。',
    'unit.minutes': '分钟', 'unit.hours': '小时', 'unit.seconds': '秒',
    'confirm.deleteTitle': '删除同步目录？',
    'confirm.deleteText': '将停止同步并删除“{0}”的同步配置。本地和云端的文件都会保留。',
    'confirm.clearTitle': '清空同步日志？', 'confirm.clearText': '将删除“{0}”的所有日志记录。',
    'confirm.stopTitle': '停止代理？', 'confirm.stopText': '所有同步和传输都会停止，代理进程将退出。',
    'confirm.cancelAllTitle': '取消所有传输？', 'confirm.cancelAllText': '所有排队和进行中的传输都会被取消。',
    'exclude.title': '排除路径', 'exclude.empty': '没有排除路径。', 'exclude.placeholder': '相对路径，例如 node_modules',
    'blacklist.title': '黑名单', 'blacklist.path': '路径', 'blacklist.note': '原因', 'blacklist.time': '时间',
    'blacklist.empty': '黑名单为空。',
    'pager.prev': '上一页', 'pager.next': '下一页', 'pager.page': '第 {0} 页', 'pager.pageOf': '第 {0} / {1} 页',
    'transfers.title': '传输', 'transfers.startQueue': '开始队列', 'transfers.pauseQueue': '暂停队列',
    'transfers.clearDone': '清除已完成', 'transfers.cancelAll': '全部取消', 'transfers.upload': '上传',
    'transfers.download': '下载', 'transfers.localPaths': '本地文件或目录（每行一个绝对路径）',
    'transfers.destFolderId': '云端目标目录 ID（0 为根目录）', 'transfers.encrypt': '加密存储',
    'transfers.startUpload': '开始上传', 'transfers.remoteIds': '云端文件或目录 ID（逗号分隔）',
    'transfers.localDir': '保存到本地目录', 'transfers.startDownload': '开始下载',
    'transfers.tasks': '任务', 'transfers.empty': '没有进行中的传输。新的传输会在这里显示进度。',
    'transfers.queued': '已加入队列。', 'transfers.badIds': '请填写数字 ID。',
    'transfers.cancel': '取消', 'transfers.up': '上传', 'transfers.down': '下载',
    'transfers.started': '队列已开始。', 'transfers.stopped': '队列已暂停。',
    'stage.create': '排队中', 'stage.compute-hash': '计算校验值', 'stage.transferring': '传输中',
    'stage.pausing': '已暂停', 'stage.finish': '已完成',
    'synclog.title': '同步日志', 'synclog.mode': '类别', 'synclog.clear': '清空',
    'synclog.time': '时间', 'synclog.kind': '操作', 'synclog.path': '路径', 'synclog.result': '结果',
    'synclog.empty': '没有日志记录。', 'synclog.ok': '成功', 'synclog.failed': '失败：{0}',
    'event.1': '新建目录', 'event.2': '上传', 'event.3': '下载', 'event.4': '重命名', 'event.5': '删除',
    'event.6': '更新', 'event.0': '—',
    'settings.title': '设置', 'settings.speed': '限速', 'settings.speedHint': '单位 KiB/s，0 表示不限速。',
    'settings.upLimit': '上传限速（KiB/s）', 'settings.downLimit': '下载限速（KiB/s）',
    'settings.concurrency': '并发传输', 'settings.concurrencyHint': '同时进行的传输任务数（默认 8）。',
    'settings.workers': '并发数', 'settings.saved': '已保存。',
    'error.network': '无法连接代理：{0}', 'error.http': '代理返回 HTTP {0}',
  },
  'en-US': {
    'nav.folders': 'Folders', 'nav.transfers': 'Transfers', 'nav.synclog': 'Sync log', 'nav.settings': 'Settings',
    'lang.label': 'Language',
    'ws.open': 'Live', 'ws.connecting': 'Connecting…', 'ws.closed': 'Live updates lost, retrying in {0} s',
    'action.logout': 'Log out', 'action.stopAgent': 'Stop agent', 'action.refresh': 'Refresh',
    'action.apply': 'Apply', 'action.cancel': 'Cancel', 'action.close': 'Close', 'action.add': 'Add',
    'action.remove': 'Remove', 'action.start': 'Start', 'action.stop': 'Stop', 'action.delete': 'Delete',
    'action.exclusions': 'Exclusions', 'action.blacklist': 'Blacklist', 'action.browse': 'Browse…',
    'picker.folderTitle': 'Choose a folder on the drive', 'picker.itemsTitle': 'Choose files or folders to download', 'picker.up': '↑ Up',
    'picker.empty': 'This folder is empty.', 'picker.chooseFolder': 'Choose this folder', 'picker.chooseItems': 'Use the selection',
    'picker.selected': '{0} selected', 'picker.open': 'Open',
    'login.title': 'Log in', 'login.hint': 'Connect to the drive service. After logging in the agent resumes its saved folders.',
    'login.endpoint': 'Service address', 'login.method': 'Log in with', 'login.byPassword': 'User name and password',
    'login.byKeys': 'Access key and secret key', 'login.username': 'User name', 'login.password': 'Password',
    'login.accessKey': 'Access key', 'login.secretKey': 'Secret key', 'login.language': 'Language',
    'login.submit': 'Log in', 'login.busy': 'Logging in…',
    'login.needUser': 'Enter a user name and a password.', 'login.needKeys': 'Enter an access key and a secret key.',
    'stopped.title': 'The agent has stopped', 'stopped.hint': 'The agent process has ended. Start it again, then reload this page.',
    'folders.title': 'Folders', 'folders.new': 'New folder',
    'folders.empty': 'No folders yet. Use "New folder" to add one.',
    'folders.local': 'Local', 'folders.remote': 'Drive', 'folders.created': 'created {0}',
    'folders.excluded': '{0} excluded',
    'status.listening': 'Up to date, watching', 'status.scanning': 'Syncing', 'status.stopping': 'Stopping',
    'status.stopped': 'Stopped', 'status.destroying': 'Deleting', 'status.destroyed': 'Deleted',
    'mode.0': 'Two-way sync', 'mode.1': 'Upload backup', 'mode.2': 'Download copy', 'mode.3': 'Upload and hand over', 'mode.4': 'Daily download',
    'mode.5': 'Manual transfers',
    'modeDesc.0': 'Keeps both sides equal: files created, changed, moved or deleted on either side are carried to the other, continuously; on a conflict both versions are kept.',
    'modeDesc.1': 'Copies the local folder up to the drive on a schedule; changes on the drive never come back down.',
    'modeDesc.2': 'Copies the drive folder down to this computer on a schedule; local changes are never uploaded.',
    'modeDesc.3': 'Like upload backup, and hands every uploaded file to the service users you name.',
    'modeDesc.4': 'Like download copy, run inside a daily time window.',
    'folder.newTitle': 'New folder', 'folder.localPath': 'Local folder (absolute path)',
    'folder.remotePath': 'Folder on the drive', 'folder.autoCreate': 'Create the folders when they are missing',
    'folder.mode': 'Sync mode', 'folder.schedule': 'Schedule', 'folder.windowStart': 'Daily from',
    'folder.windowEnd': 'Daily until', 'folder.every': 'Every', 'folder.unit': 'Unit',
    'folder.scheduleHint': 'Runs only inside the daily window, once per interval.',
    'folder.handover': 'Hand over', 'folder.businessTag': 'Business tag', 'folder.rivalIds': 'Recipient user ids (comma separated)',
    'folder.encrypt': 'Store file contents encrypted', 'folder.exclusions': 'Excluded paths',
    'folder.exclusionsHint': 'One relative path a line, e.g. build/tmp', 'folder.create': 'Create',
    'folder.needHandover': 'Enter a business tag and at least one recipient user id.',
    'folder.badWindow': 'The window cannot start and end at the same time.',
    'unit.minutes': 'minutes', 'unit.hours': 'hours', 'unit.seconds': 'seconds',
    'confirm.deleteTitle': 'Delete this folder?',
    'confirm.deleteText': 'Syncing stops and the configuration of "{0}" is deleted. The files stay on this computer and on the drive.',
    'confirm.clearTitle': 'Clear the sync log?', 'confirm.clearText': 'Every row of "{0}" will be deleted.',
    'confirm.stopTitle': 'Stop the agent?', 'confirm.stopText': 'Every folder and transfer stops and the agent process ends.',
    'confirm.cancelAllTitle': 'Cancel every transfer?', 'confirm.cancelAllText': 'Queued and running transfers are cancelled.',
    'exclude.title': 'Excluded paths', 'exclude.empty': 'Nothing is excluded.', 'exclude.placeholder': 'Relative path, e.g. node_modules',
    'blacklist.title': 'Blacklist', 'blacklist.path': 'Path', 'blacklist.note': 'Reason', 'blacklist.time': 'Time',
    'blacklist.empty': 'The blacklist is empty.',
    'pager.prev': 'Previous', 'pager.next': 'Next', 'pager.page': 'Page {0}', 'pager.pageOf': 'Page {0} of {1}',
    'transfers.title': 'Transfers', 'transfers.startQueue': 'Start queue', 'transfers.pauseQueue': 'Pause queue',
    'transfers.clearDone': 'Clear finished', 'transfers.cancelAll': 'Cancel all', 'transfers.upload': 'Upload',
    'transfers.download': 'Download', 'transfers.localPaths': 'Local files or folders (one absolute path a line)',
    'transfers.destFolderId': 'Drive folder id to upload into (0 is the root)', 'transfers.encrypt': 'Store encrypted',
    'transfers.startUpload': 'Upload', 'transfers.remoteIds': 'Drive file or folder ids (comma separated)',
    'transfers.localDir': 'Local folder to save into', 'transfers.startDownload': 'Download',
    'transfers.tasks': 'Tasks', 'transfers.empty': 'No transfers running. New transfers show their progress here.',
    'transfers.queued': 'Queued.', 'transfers.badIds': 'Enter numeric ids.',
    'transfers.cancel': 'Cancel', 'transfers.up': 'Upload', 'transfers.down': 'Download',
    'transfers.started': 'Queue started.', 'transfers.stopped': 'Queue paused.',
    'stage.create': 'Queued', 'stage.compute-hash': 'Checking', 'stage.transferring': 'Transferring',
    'stage.pausing': 'Paused', 'stage.finish': 'Finished',
    'synclog.title': 'Sync log', 'synclog.mode': 'Kind', 'synclog.clear': 'Clear',
    'synclog.time': 'Time', 'synclog.kind': 'Action', 'synclog.path': 'Path', 'synclog.result': 'Result',
    'synclog.empty': 'No rows.', 'synclog.ok': 'OK', 'synclog.failed': 'Failed: {0}',
    'event.1': 'Folder created', 'event.2': 'Uploaded', 'event.3': 'Downloaded', 'event.4': 'Renamed', 'event.5': 'Deleted',
    'event.6': 'Updated', 'event.0': '—',
    'settings.title': 'Settings', 'settings.speed': 'Speed limits', 'settings.speedHint': 'In KiB/s; 0 means no limit.',
    'settings.upLimit': 'Upload limit (KiB/s)', 'settings.downLimit': 'Download limit (KiB/s)',
    'settings.concurrency': 'Concurrent transfers', 'settings.concurrencyHint': 'How many transfer tasks run at once (8 by default).',
    'settings.workers': 'Workers', 'settings.saved': 'Saved.',
    'error.network': 'Cannot reach the agent: {0}', 'error.http': 'The agent answered HTTP {0}',
  },
};

export const languages = Object.keys(texts);
let current = 'zh-CN';
const listeners = [];

export function lang() { return current; }

// The text of `key` in the current language, with {0}, {1}… replaced by `args`.
export function t(key, ...args) {
  const text = texts[current][key] ?? texts['zh-CN'][key] ?? key;
  return text.replace(/\{(\d+)\}/g, (m, i) => (args[i] !== undefined ? String(args[i]) : m));
}

// Sets the language of every text on the page at once, and tells the listeners.
export function setLang(tag) {
  current = texts[tag] ? tag : 'zh-CN';
  document.documentElement.lang = current;
  translate(document);
  for (const f of listeners) f(current);
}

export function onLangChange(f) { listeners.push(f); }

export function translate(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
}
