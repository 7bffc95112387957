import type { DeepStrings } from '../merge'

// What closing the window does: the close-choice dialog, the setting and the tray notice.
export const zhCN = {
  windowBehavior: {
    promptTitle: '关闭云盘时，您希望如何处理？',
    promptDescription: '您可以直接退出，或退到任务栏小图标，之后从托盘图标重新打开。',
    remember: '记住我的选择',
    hint: '您后续也可以在「云盘设置 → 通用 → 关闭应用去向」中修改。',
    exit: '直接退出',
    tray: '退到任务栏小图标',
    settingTitle: '关闭应用去向',
    settingDescription: '选择点击窗口关闭按钮时的行为，仅保存在本机。',
    trayDescription: '隐藏窗口并保留托盘图标，可随时重新打开。',
    exitDescription: '结束云盘进程；有待安装更新时按原流程处理。',
    failed: '无法完成关闭操作，请重试',
    settingFailed: '保存关闭设置失败，请重试',
    trayNoticeTitle: '云盘已退到后台',
    trayNoticeBody: '{count} 个上传任务将在后台继续，不会中断',
  },
}

export const en = {
  windowBehavior: {
    promptTitle: 'What should happen when you close the drive?',
    promptDescription: 'You can quit, or keep it running as a tray icon and reopen it from there later.',
    remember: 'Remember my choice',
    hint: 'You can change this later in Drive settings → General → When closing the window.',
    exit: 'Quit',
    tray: 'Keep running in the tray',
    settingTitle: 'When closing the window',
    settingDescription: 'Choose what the window’s close button does. Saved on this computer only.',
    trayDescription: 'Hide the window and keep the tray icon; reopen it at any time.',
    exitDescription: 'End the drive’s process; a pending update is handled as usual.',
    failed: 'Could not complete the close action. Please try again.',
    settingFailed: 'Could not save the close setting. Please try again.',
    trayNoticeTitle: 'The drive is running in the background',
    trayNoticeBody: '{count} upload(s) will continue in the background without interruption',
  },
} satisfies DeepStrings<typeof zhCN>
