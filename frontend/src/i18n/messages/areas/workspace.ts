import type { DeepStrings } from '../merge'

// The home page, the workspace sidebar, the settings dialog and the quota bar.
export const zhCN = {
  home: {
    hero: {
      title: '你的专属影视云盘，安心存 流畅播',
      subtitle: '高码率原片不压质、播放不卡顿，协同编辑精准到分秒帧——你的创作，只属于你。',
      cta: '进入我的文件',
    },
    unreachable: '暂时连不上云盘服务，登录状态已保留，连接恢复后会自动继续',
    feature: {
      quality: { title: '原片无损·大容量', desc: '高清素材放心存，画质不打折' },
      playback: { title: '流畅播放 秒起播', desc: '在线预览直接播，进度随拖随到' },
      speed: { title: '极速传输 断点续传', desc: '大文件分片上传，断网接着传' },
      review: { title: '在线审片', desc: '图片/视频标注批注，协同审片精准到分秒帧', badge: '即将上线' },
    },
  },
  nav: {
    files: '我的文件',
    shares: '我的分享',
    trash: '回收站',
    account: '账号',
    switchAccount: '切换账号',
    switchFailed: '切换账号失败',
    switchDialog: {
      title: '切换账号',
      desc: '将退出当前云盘账号，并前往 Quillmere 登录其他账号。',
      confirm: '切换其他账号',
    },
    logout: '退出',
  },
  settings: {
    title: '云盘设置',
    description: '管理云盘的界面偏好与当前账号。',
    general: {
      tab: '通用',
      title: '通用设置',
      description: '界面语言与关闭窗口时的行为。',
      language: '界面语言',
      languageDescription: '选择云盘界面使用的语言，不会改变当前发行版本。',
    },
    account: {
      tab: '账号',
      title: '账号设置',
      description: '查看当前登录的账号，切换或退出。',
      current: '当前账号',
      switchDescription: '退出当前账号，使用其他 Quillmere 账号登录。',
      logoutDescription: '退出当前云盘账号，并返回登录入口。',
      securityHint: '切换账号或退出后，需要重新通过 Quillmere 授权才能访问云盘文件。',
    },
  },
  quota: {
    label: '存储空间',
    pending: '上传中预留 {size}',
    over: '已超额 {size}',
    pool: '企业共享池',
    poolMine: '我占用 {size}',
    poolFull: '共享池已满',
    poolDebt: '企业池欠费，请联系管理员',
    poolFrozen: '企业空间已冻结',
    toPool: '自有已用完，新文件将占用企业池',
    noOwn: '无自有配额\n扩容需联系企业主/组织',
    frozenRestrict: '企业空间已冻结，新上传受限',
  },
}

export const en = {
  home: {
    hero: {
      title: 'Your own film and video cloud: store safely, play smoothly',
      subtitle: 'High-bitrate originals kept at full quality, playback without stutter, reviews accurate to the frame — your work stays yours.',
      cta: 'Go to my files',
    },
    unreachable: 'The drive service cannot be reached right now. You are still signed in; this continues by itself once the connection is back.',
    feature: {
      quality: { title: 'Lossless originals · large storage', desc: 'Keep HD footage safe, with no loss of quality' },
      playback: { title: 'Smooth playback, instant start', desc: 'Preview online and seek anywhere at once' },
      speed: { title: 'Fast transfers that resume', desc: 'Large files upload in parts and pick up after a dropped connection' },
      review: { title: 'Online review', desc: 'Annotate images and videos and review together, accurate to the frame', badge: 'Coming soon' },
    },
  },
  nav: {
    files: 'My files',
    shares: 'My shares',
    trash: 'Trash',
    account: 'Account',
    switchAccount: 'Switch account',
    switchFailed: 'Could not switch accounts',
    switchDialog: {
      title: 'Switch account',
      desc: 'You will be signed out of this cloud drive account and taken to Quillmere to sign in with another one.',
      confirm: 'Use another account',
    },
    logout: 'Sign out',
  },
  settings: {
    title: 'Drive settings',
    description: 'Manage the drive’s interface preferences and the current account.',
    general: {
      tab: 'General',
      title: 'General settings',
      description: 'Interface language and what closing the window does.',
      language: 'Interface language',
      languageDescription: 'Choose the language of the drive’s interface. This does not change the edition.',
    },
    account: {
      tab: 'Account',
      title: 'Account settings',
      description: 'See the signed-in account, switch to another or sign out.',
      current: 'Current account',
      switchDescription: 'Sign out of this account and sign in with another Quillmere account.',
      logoutDescription: 'Sign out of this cloud drive account and return to the sign-in screen.',
      securityHint: 'After switching accounts or signing out, you need to authorize with Quillmere again to access your files.',
    },
  },
  quota: {
    label: 'Storage',
    pending: '{size} reserved for uploads',
    over: 'Over quota by {size}',
    pool: 'Shared organization pool',
    poolMine: 'mine: {size}',
    poolFull: 'The shared pool is full',
    poolDebt: 'The organization pool is in arrears. Please contact an administrator.',
    poolFrozen: 'The organization space is frozen',
    toPool: 'Your own quota is used up; new files will use the organization pool',
    noOwn: 'No quota of your own\nContact the organization owner to expand',
    frozenRestrict: 'The organization space is frozen; new uploads are restricted',
  },
} satisfies DeepStrings<typeof zhCN>
