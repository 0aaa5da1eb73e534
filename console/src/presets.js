// Storage platform presets of the storage view, and how a stored profile
// is matched back to one of them.
export const presets = [
  { key: 'local', label: '本地磁盘', type: 'local', region: '', endpoint: '', pathStyle: false },
  {
    key: 'r2',
    label: 'Cloudflare R2',
    type: 's3',
    region: 'auto',
    endpoint: 'https://<ACCOUNT_ID>.r2.cloudflarestorage.com',
    pathStyle: true,
  },
  {
    key: 'oss',
    label: '阿里云 OSS',
    type: 's3',
    region: 'cn-shanghai',
    endpoint: 'https://oss-cn-shanghai.aliyuncs.com',
    pathStyle: false,
  },
  { key: 'aws', label: 'AWS S3', type: 's3', region: 'us-east-1', endpoint: '', pathStyle: false },
  {
    key: 'qiniu',
    label: '七牛云 Kodo',
    type: 's3',
    region: 'cn-east-1',
    endpoint: 'https://s3.cn-east-1.qiniucs.com',
    pathStyle: false,
  },
]

export const presetByKey = Object.fromEntries(presets.map((p) => [p.key, p]))

const providerNames = {
  'cloudflare-r2': 'r2',
  'aliyun-oss': 'oss',
  'alibaba-oss': 'oss',
  'aws-s3': 'aws',
  'qiniu-kodo': 'qiniu',
}

const endpointDomains = [
  ['r2.cloudflarestorage.com', 'r2'],
  ['aliyuncs.com', 'oss'],
  ['qiniucs.com', 'qiniu'],
]

export function inferPreset(profile) {
  const type = String(profile?.type || '').toLowerCase()
  if (type === 'local') return 'local'
  const provider = String(profile?.provider || '').toLowerCase()
  if (presetByKey[provider]) return provider
  if (providerNames[provider]) return providerNames[provider]
  const endpoint = String(profile?.endpoint || '').toLowerCase()
  for (const [domain, key] of endpointDomains) {
    if (endpoint.includes(domain)) return key
  }
  return 'aws'
}

export function profileLabel(profile) {
  if (!profile) return ''
  const preset = presetByKey[inferPreset(profile)]
  return preset ? preset.label : profile.provider || profile.type || ''
}
