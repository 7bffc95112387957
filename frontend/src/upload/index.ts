// The upload engine: one file into a service folder by the multipart protocol, with retries,
// one adaptive part limit for the whole page, a stall timer per part attempt and resume.
export { uploadFile, sharedPartScheduler, sharedNetworkMonitor, PRESIGN_BATCH_SIZE, PART_STALL_TIMEOUT_MS, type UploadableFile, type UploadOptions } from './engine'
export { createUploadControl, CANCELLABLE_PHASES, ACTIVE_PHASES, type UploadControl, type UploadControlOptions, type UploadPhase } from './control'
export {
  UploadCancelledError,
  UploadStallError,
  SOURCE_CHANGED,
  SOURCE_LINK,
  SOURCE_NOT_FILE,
  parseNativeUploadError,
  classifyUploadError,
  type UploadErrorCategory,
  type UploadErrorClass,
} from './errors'
export { withUploadRetry, withStallTimeout, backoffDelay, MAX_UPLOAD_ATTEMPTS, type RetryReport, type UploadStage } from './retry'
export { createPartScheduler, type PartScheduler } from './scheduler'
export { createNetworkMonitor, type NetworkMonitor } from './network'
export type { StoredNode, UploadSession, UploadsService, UploadInitBody, UploadInitAnswer, UploadPartRecord } from './service'
