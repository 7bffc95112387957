import type { DeepStrings } from '../merge'

// The preview dialog and its viewers. The few "files" keys are the ones the dialog's header
// shares with the files page.
export const zhCN = {
  preview: {
    unsupported: '抱歉！此文件无法预览，请您尝试下载到本地打开',
    tooLarge: '文件较大，暂不支持在线预览，请您下载到本地查看',
    download: '下载',
    copyLink: '复制链接',
    delete: '删除',
    expand: '铺满窗口',
    restore: '还原大小',
    fullscreen: '全屏',
    exitFullscreen: '退出全屏',
    previous: '上一个',
    next: '下一个',
    player: {
      play: '播放',
      mute: '静音',
      rate: '播放速度',
      loop: '循环播放',
      fullscreen: '全屏',
    },
    zoomIn: '放大',
    zoomOut: '缩小',
    pages: '共 {count} 页',
    emptySheet: '此工作表没有内容',
    sheetTruncated: '仅显示前 {rows} 行、{cols} 列，完整内容请下载查看',
    archiveSummary: '共 {count} 个文件 · 解压后 {size}',
    archiveItems: '{count} 项',
    emptyArchive: '此文件夹为空',
    encrypted: '已加密',
  },
}

export const en = {
  preview: {
    unsupported: 'Sorry, this file cannot be previewed. Please download it and open it locally.',
    tooLarge: 'This file is too large to preview online. Please download it to view it.',
    download: 'Download',
    copyLink: 'Copy link',
    delete: 'Delete',
    expand: 'Fill window',
    restore: 'Restore size',
    fullscreen: 'Full screen',
    exitFullscreen: 'Exit full screen',
    previous: 'Previous',
    next: 'Next',
    player: {
      play: 'Play',
      mute: 'Mute',
      rate: 'Playback speed',
      loop: 'Loop',
      fullscreen: 'Full screen',
    },
    zoomIn: 'Zoom in',
    zoomOut: 'Zoom out',
    pages: '{count} page(s)',
    emptySheet: 'This sheet is empty',
    sheetTruncated: 'Showing the first {rows} rows and {cols} columns only. Download the file to see everything.',
    archiveSummary: '{count} file(s) · {size} unpacked',
    archiveItems: '{count} item(s)',
    emptyArchive: 'This folder is empty',
    encrypted: 'Encrypted',
  },
} satisfies DeepStrings<typeof zhCN>
