import { invoke } from './bridge'

export function isNotificationPermissionGranted(): Promise<boolean> {
  return invoke<boolean>('plugin:notification|is_permission_granted')
}

export function requestNotificationPermission(): Promise<'granted' | 'denied'> {
  return invoke('plugin:notification|request_permission')
}

export function sendNotification(notification: { title: string; body?: string }): Promise<null> {
  return invoke<null>('plugin:notification|notify', { ...notification })
}
