import { mergeMessages, type DeepStrings, type MessageTree } from './merge'
import * as closeFlow from './areas/closeFlow'
import * as connectivity from './areas/connectivity'
import * as files from './areas/files'
import * as lists from './areas/lists'
import * as preview from './areas/preview'
import * as session from './areas/session'
import * as shares from './areas/shares'
import * as transfer from './areas/transfer'
import * as trash from './areas/trash'
import * as updater from './areas/updater'
import * as uploads from './areas/uploads'
import * as workspace from './areas/workspace'

// Chinese catalogue: the default language and the fallback for every key.
// Keys are dotted paths (namespace, then one or more levels); "en.ts" holds the same keys.
// The shared texts are here; each area of the front end keeps its own in areas/<area>.ts.
const shared = {
  edition: {
    cn: '通用版',
    global: '海外版',
    mismatchTitle: '版本配置不一致',
    mismatchDesc: '当前客户端为「{client}」，但所连 API 报告为「{server}」，请检查部署配置。',
  },
  locale: {
    label: '语言',
    zhCN: '中文',
    en: 'English',
  },
  common: {
    confirm: '确定',
    cancel: '取消',
    close: '关闭',
    loading: '加载中…',
    refresh: '刷新',
    refreshCountdown: '{seconds} 秒',
    refreshFailed: '刷新失败，请稍后重试',
    error: '操作失败',
    name: '名称',
    size: '大小',
    action: '操作',
  },
  pagination: {
    label: '分页',
    total: '共 {count} 项',
    previous: '上一页',
    next: '下一页',
    page: '第 {page} 页',
    compact: '{page} / {total}',
  },
  legal: {
    terms: '用户协议',
    privacy: '隐私协议',
    consumer: '消费协议',
  },
  toaster: {
    region: '通知',
    close: '关闭通知',
  },
  input: {
    showPassword: '显示密码',
    hidePassword: '隐藏密码',
    clear: '清除输入',
  },
  window: {
    minimize: '最小化',
    maximize: '最大化',
    restore: '还原',
    close: '关闭',
  },
  apiError: {
    UPLOAD_INIT_INVALID: '上传初始化响应缺少分片参数',
    UPLOAD_INIT_ID_CONFLICT: '上传请求标识已用于其他内容，请重新上传',
    UPLOAD_INIT_SESSION_ENDED: '原上传会话已结束，请重新上传',
    UPLOAD_NETWORK: '网络请求失败，请检查网络后重试；如持续失败请检查 R2 桶 CORS 配置',
    UPLOAD_TIMEOUT: '连接超时，请检查网络后重试',
    UPLOAD_STALL: '上传长时间无进展，请检查网络后重试',
    UPLOAD_SOURCE_CHANGED: '本地文件在上传失败后已变化，请重新选择该文件上传',
    UPLOAD_SOURCE_LINK: '所选文件或其所在文件夹已被替换为链接（或本就是链接），未读取。请在文件实际所在的位置重新选择',
    UPLOAD_SOURCE_NOT_FILE: '所选路径下已不是普通文件，请重新选择该文件上传',
    UPLOAD_COMPLETING: '服务端正在完成上传，请勿重复提交',
    UPLOAD_PART_FAILED: '分片上传失败（HTTP {status}）',
    UPLOAD_CLEANUP_PENDING: '上传已停止，服务端临时数据稍后会自动清理',
    UPLOAD_NO_ETAG: '对象存储未返回 ETag（请检查 R2 桶 CORS 的 exposeHeaders 配置）',
    SSO_PROVIDER_UNAVAILABLE: '暂时无法连接 Quillmere 身份服务，请稍后重试。',
    SSO_STATE_INVALID: '登录请求已过期或已使用，请重新发起登录。',
    SSO_CALLBACK_FAILED: 'Quillmere 登录回调校验失败，请重新登录。',
    SSO_TOKEN_EXCHANGE_FAILED: '授权码交换失败，请重新登录。',
    SSO_TICKET_INVALID: '登录凭证已过期或已使用，请重新登录。',
    SSO_IDENTITY_INVALID: 'Quillmere 返回的身份信息不完整。',
    SSO_IDENTITY_MISMATCH: '登录身份校验不一致，请重新登录。',
    SSO_DESKTOP_LOGIN_FAILED: '桌面端登录校验失败，请重新登录。',
    SSO_DESKTOP_UNAVAILABLE: '请在 Tessaro 桌面应用中完成登录。',
    SSO_LOOPBACK_TIMEOUT: '等待浏览器授权超时，请重新发起登录。',
    SSO_CANCELLED: '你已取消 Quillmere 授权，未登录 Tessaro。',
    ACCOUNT_DISABLED: '账号已被禁用，请联系管理员。',
    ACCOUNT_LEFT: '账号已退出登录，操作未执行',
    AUTH_TEMP_UNAVAILABLE: '暂时无法验证登录状态，请检查网络后重试。',
  },
} satisfies MessageTree

const zhCN = mergeMessages(
  shared,
  closeFlow.zhCN,
  connectivity.zhCN,
  files.zhCN,
  lists.zhCN,
  preview.zhCN,
  session.zhCN,
  shares.zhCN,
  transfer.zhCN,
  trash.zhCN,
  updater.zhCN,
  uploads.zhCN,
  workspace.zhCN,
)

export type { MessageTree }

/** The shape of the shared texts in every language. */
export type SharedMessages = DeepStrings<typeof shared>

/** The shape every catalogue must have: the Chinese keys, each a text. */
export type Messages = DeepStrings<typeof zhCN>

export default zhCN
