import { mergeMessages } from './merge'
import type { Messages, SharedMessages } from './zh-CN'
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

// English catalogue: exactly the keys of the Chinese one (the types refuse missing or extra
// keys: here for the shared texts, in each area file for the area's).
const shared = {
  edition: {
    cn: 'Universal',
    global: 'Global',
    mismatchTitle: 'Edition mismatch',
    mismatchDesc: 'This client is “{client}” but the connected API reports “{server}”. Please check the deployment configuration.',
  },
  locale: {
    label: 'Language',
    zhCN: '中文',
    en: 'English',
  },
  common: {
    confirm: 'OK',
    cancel: 'Cancel',
    close: 'Close',
    loading: 'Loading…',
    refresh: 'Refresh',
    refreshCountdown: '{seconds}s',
    refreshFailed: 'Refresh failed. Please try again.',
    error: 'Something went wrong',
    name: 'Name',
    size: 'Size',
    action: 'Actions',
  },
  pagination: {
    label: 'Pagination',
    total: '{count} item(s)',
    previous: 'Previous page',
    next: 'Next page',
    page: 'Page {page}',
    compact: '{page} / {total}',
  },
  legal: {
    terms: 'Terms of Service',
    privacy: 'Privacy Policy',
    consumer: 'Consumer Agreement',
  },
  toaster: {
    region: 'Notifications',
    close: 'Dismiss notification',
  },
  input: {
    showPassword: 'Show password',
    hidePassword: 'Hide password',
    clear: 'Clear input',
  },
  window: {
    minimize: 'Minimize',
    maximize: 'Maximize',
    restore: 'Restore',
    close: 'Close',
  },
  apiError: {
    UPLOAD_INIT_INVALID: 'Upload init response is missing multipart parameters',
    UPLOAD_INIT_ID_CONFLICT: 'This upload request ID was used for different content. Start a new upload.',
    UPLOAD_INIT_SESSION_ENDED: 'The original upload session has ended. Start a new upload.',
    UPLOAD_NETWORK: 'Network request failed. Check your connection and retry. If it persists, verify the R2 bucket CORS configuration.',
    UPLOAD_TIMEOUT: 'Connection timed out. Check your connection and retry.',
    UPLOAD_STALL: 'Upload made no progress. Check your connection and retry.',
    UPLOAD_SOURCE_CHANGED: 'The local file changed after the upload failed. Select it again to upload the new content.',
    UPLOAD_SOURCE_LINK: 'The file or one of its folders has been replaced by a link, or was one, so nothing was read. Select the file again where it really is.',
    UPLOAD_SOURCE_NOT_FILE: 'There is no regular file at the chosen path any more. Select the file again to upload it.',
    UPLOAD_COMPLETING: 'The server is finishing this upload. Do not submit it again.',
    UPLOAD_PART_FAILED: 'Part upload failed (HTTP {status})',
    UPLOAD_CLEANUP_PENDING: 'Upload stopped. Temporary server data will be cleaned up automatically.',
    UPLOAD_NO_ETAG: 'Object storage returned no ETag (check the bucket CORS exposeHeaders setting)',
    SSO_PROVIDER_UNAVAILABLE: 'Quillmere sign-in is temporarily unavailable. Please try again later.',
    SSO_STATE_INVALID: 'This sign-in request expired or was already used. Please start again.',
    SSO_CALLBACK_FAILED: 'The Quillmere callback could not be verified. Please sign in again.',
    SSO_TOKEN_EXCHANGE_FAILED: 'The authorization code exchange failed. Please sign in again.',
    SSO_TICKET_INVALID: 'This sign-in credential expired or was already used. Please sign in again.',
    SSO_IDENTITY_INVALID: 'Quillmere returned incomplete identity information.',
    SSO_IDENTITY_MISMATCH: 'The signed-in identity did not match. Please sign in again.',
    SSO_DESKTOP_LOGIN_FAILED: 'Desktop sign-in verification failed. Please try again.',
    SSO_DESKTOP_UNAVAILABLE: 'Please sign in from the Tessaro desktop app.',
    SSO_LOOPBACK_TIMEOUT: 'Browser authorization timed out. Please start sign-in again.',
    SSO_CANCELLED: 'You cancelled Quillmere authorization. You are not signed in to Tessaro.',
    ACCOUNT_DISABLED: 'This account is disabled. Please contact an administrator.',
    ACCOUNT_LEFT: 'The account has signed out, so this was not done.',
    AUTH_TEMP_UNAVAILABLE: 'Your sign-in status could not be verified. Check your connection and try again.',
  },
} satisfies SharedMessages

const en: Messages = mergeMessages(
  shared,
  closeFlow.en,
  connectivity.en,
  files.en,
  lists.en,
  preview.en,
  session.en,
  shares.en,
  transfer.en,
  trash.en,
  updater.en,
  uploads.en,
  workspace.en,
)

export default en
