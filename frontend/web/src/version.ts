// One version for the core and the page, given by the build.
export const APP_VERSION: string = __KEMBRY_VERSION__

// The maker's web site, opened in the system's browser.
export const WEBSITE_URL = 'https://kembry.app'
