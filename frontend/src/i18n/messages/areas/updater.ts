import type { DeepStrings } from '../merge'

// The update banner, the quick check button and the home page's update gate.
export const zhCN = {
  updater: {
    check: '检查更新',
    quick: '更新',
    checking: '正在检查更新…',
    noUpdate: '已是最新版本',
    downloading: '正在下载新版本 {version}…',
    progressValue: '{progress}%',
    ready: '新版本 {version} 已就绪，重启即可更新',
    readyMandatory: '发现新版本 {version}，请重启完成更新',
    restart: '立即重启更新',
    later: '稍后',
    failed: '更新失败，请重试或下载全新安装文件',
    retry: '重试',
    retryUpdate: '重试更新',
    downloadFresh: '下载全新安装文件',
    fallback: '您可以重试在线更新，或下载全新安装文件。',
    skip: '暂不更新',
    gateSkip: '跳过更新',
    installing: '正在安装更新，完成后将自动重启…',
  },
}

export const en = {
  updater: {
    check: 'Check for updates',
    quick: 'Update',
    checking: 'Checking for updates…',
    noUpdate: 'You are up to date',
    downloading: 'Downloading version {version}…',
    progressValue: '{progress}%',
    ready: 'Version {version} is ready. Restart to update.',
    readyMandatory: 'Version {version} is required. Restart to finish updating.',
    restart: 'Restart and update',
    later: 'Later',
    failed: 'The update failed. Retry, or download a fresh installer.',
    retry: 'Retry',
    retryUpdate: 'Retry update',
    downloadFresh: 'Download fresh installer',
    fallback: 'You can retry the online update, or download a fresh installer.',
    skip: 'Not now',
    gateSkip: 'Skip update',
    installing: 'Installing the update. The app will restart when done…',
  },
} satisfies DeepStrings<typeof zhCN>
