import type { DeepStrings } from '../merge'

// The upload queue and the downloads, as the transfer panel shows them.
export const zhCN = {
  apiError: {
    PARENT_NOT_FOUND: '目标文件夹已被删除或移动，请换一个文件夹重新上传',
  },
  upload: {
    uploading: '正在上传 {count} 个文件',
    cancel: '取消上传',
    cancelOne: '取消上传 {name}',
    cancelAll: '全部取消',
    retry: '重试',
    retryOne: '重试上传 {name}',
    retryFailed: '重试失败项（{count}）',
    dismiss: '移除失败任务',
    retrySucceeded: '已续传 {count} 个文件',
    retryFailedResult: '{count} 个文件仍未上传成功，可稍后继续重试',
    phase: {
      queued: '等待上传',
      hashing: '正在校验文件',
      uploading: '上传中',
      retrying: '网络波动，第 {attempt} 次重试（{delay} 秒后）',
      waitingNetwork: '等待网络恢复',
      committing: '正在完成上传',
      cancelling: '正在取消',
      completed: '已完成',
      cancelled: '已取消',
      failed: '上传失败',
    },
  },
  download: {
    downloading: '下载中 {count} 个文件',
    done: '已完成',
    failed: '下载失败',
    cancel: '取消下载',
    cancelOne: '取消下载 {name}',
    etaLeft: '剩余 {eta}',
    etaSeconds: '{n} 秒',
    etaMinutes: '{n} 分钟',
    started: '已开始下载',
  },
}

export const en: DeepStrings<typeof zhCN> = {
  apiError: {
    PARENT_NOT_FOUND: 'The target folder was deleted or moved. Upload again into another folder.',
  },
  upload: {
    uploading: 'Uploading {count} file(s)',
    cancel: 'Cancel upload',
    cancelOne: 'Cancel upload of {name}',
    cancelAll: 'Cancel all',
    retry: 'Retry',
    retryOne: 'Retry upload of {name}',
    retryFailed: 'Retry failed ({count})',
    dismiss: 'Remove failed task',
    retrySucceeded: 'Resumed {count} file(s)',
    retryFailedResult: '{count} file(s) still not uploaded; you can retry later',
    phase: {
      queued: 'Waiting',
      hashing: 'Checking file',
      uploading: 'Uploading',
      retrying: 'Network hiccup, retry {attempt} (in {delay} s)',
      waitingNetwork: 'Waiting for the network',
      committing: 'Finishing upload',
      cancelling: 'Cancelling',
      completed: 'Done',
      cancelled: 'Cancelled',
      failed: 'Upload failed',
    },
  },
  download: {
    downloading: 'Downloading {count} file(s)',
    done: 'Done',
    failed: 'Download failed',
    cancel: 'Cancel download',
    cancelOne: 'Cancel download of {name}',
    etaLeft: '{eta} left',
    etaSeconds: '{n} s',
    etaMinutes: '{n} min',
    started: 'Download started',
  },
}
