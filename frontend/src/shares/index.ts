// Sharing: access codes, public links, the share dialog and the shares page.
export {
  ACCESS_CODE_LENGTH,
  SIMPLE_ACCESS_CODES,
  randomAccessCode,
  simpleAccessCode,
  sanitizeAccessCode,
  isAccessCodeValid,
  uniformSource,
  type AccessCodeMode,
  type RandomBytes,
} from './accessCode'
export { freshShareForm, localInputToIso, shareFormReady, shareRequest, type ShareForm, type ShareFormProblem } from './shareForm'
export { shareBaseUrl, shareLink, type CopyKind } from './shareLink'
export { useShareDialog, shareCopyText, type ShareDialog, type ShareDialogApi } from './shareDialog'
export { useSharesView, isLiveShare, canPreviewShare, previewableFiles, SHARE_STATUSES, type SharesView, type ShareFilter } from './sharesView'
export { default as TsShareDialog } from './TsShareDialog.vue'
export { default as TsSharesView } from './TsSharesView.vue'
