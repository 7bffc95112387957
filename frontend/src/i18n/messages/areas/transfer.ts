import type { DeepStrings } from '../merge'

// Pickers, the save dialog and the transfer panel.
export const zhCN = {
  transfer: {
    pickTitle: '选择要上传的文件',
    pickDirectoryTitle: '选择要上传的文件夹',
    saveTitle: '保存到',
    center: '传输中心',
    collapse: '收拢传输中心',
    expand: '展开传输中心',
    cancelAllConfirm: '取消全部上传与下载？',
    cancelAllConfirmYes: '全部取消',
    cancelAllConfirmNo: '再想想',
    skippedItems: '已跳过 {count} 项：符号链接（文件夹内）、管道、设备或指向不存在位置的链接不会上传',
  },
}

export const en: DeepStrings<typeof zhCN> = {
  transfer: {
    pickTitle: 'Select files to upload',
    pickDirectoryTitle: 'Select folders to upload',
    saveTitle: 'Save to',
    center: 'Transfers',
    collapse: 'Collapse transfers',
    expand: 'Expand transfers',
    cancelAllConfirm: 'Cancel all uploads and downloads?',
    cancelAllConfirmYes: 'Cancel all',
    cancelAllConfirmNo: 'Not now',
    skippedItems: 'Skipped {count} item(s): links inside folders, pipes, devices and links that lead nowhere are not uploaded',
  },
}
