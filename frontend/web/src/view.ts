// The update window loads index.html?kembry-updater=1; every other address is the application.
export function isUpdaterView(search: string): boolean {
  return new URLSearchParams(search).get('kembry-updater') === '1'
}
