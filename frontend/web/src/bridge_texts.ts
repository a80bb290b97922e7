// Texts the bridge itself replies with, kept apart so views can recognise them even where the
// bridge is mocked.
export const DISCONNECTED = '与 Kembry 核心的连接已断开'
