// Entry point of the updater store. Checking, downloading and installing updates arrive
// with the updater work; the bootstrap already calls this once with the edition's
// service address and id.

export function startUpdater(_apiBase: string, _edition: string): void {}
