import type { DeepStrings } from '../merge'

// The connection bar: channel levels, latencies, speeds and probe controls.
export const zhCN = {
  connection: {
    title: '云盘连接',
    fileChannel: '文件通道',
    failRate: '失败率',
    probeFail: '无法连接',
    probeNow: '立即检测',
    autoProbeIn: '{n}s 后自动检测',
    manualCooldownIn: '{m} 分 {s} 秒后可再手动测试',
    expand: '检测明细',
    speedEmpty: '—',
    transferBusy: '传输进行中，自动测速暂缓（不影响延迟检测）',
    phases: {
      dns: 'DNS',
      tcp: 'TCP',
      tls: 'TLS',
      ttfb: '首包',
    },
    target: {
      upload: '上传线路',
      download: '下载线路',
      share: '资源网关',
      'upload-oss': '上传线路·OSS',
      'download-oss': '下载线路·OSS',
    },
    checking: '检测中…',
    level: {
      good: '良好',
      fair: '一般',
      poor: '较差',
      unknown: '待观测',
    },
  },
}

export const en = {
  connection: {
    title: 'Drive connection',
    fileChannel: 'File channel',
    failRate: 'Failure rate',
    probeFail: 'Unreachable',
    probeNow: 'Check now',
    autoProbeIn: 'Auto check in {n}s',
    manualCooldownIn: 'Check again by hand in {m} min {s} s',
    expand: 'Check details',
    speedEmpty: '—',
    transferBusy: 'Transfers running: automatic speed checks are paused (latency checks go on)',
    phases: {
      dns: 'DNS',
      tcp: 'TCP',
      tls: 'TLS',
      ttfb: 'First byte',
    },
    target: {
      upload: 'Upload route',
      download: 'Download route',
      share: 'Resource gateway',
      'upload-oss': 'Upload route · OSS',
      'download-oss': 'Download route · OSS',
    },
    checking: 'Checking…',
    level: {
      good: 'Good',
      fair: 'Fair',
      poor: 'Poor',
      unknown: 'Not yet measured',
    },
  },
} satisfies DeepStrings<typeof zhCN>
